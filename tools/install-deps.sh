#!/bin/sh
# Installs the Debian packages that building, testing and the demo need,
# only those that are missing. Uses sudo when not run as root.
set -e
packages="g++ cmake make libgtest-dev mtools dosfstools xorriso genisoimage libcdio-utils $*"
# Packages that ship bootable CD images for the CD-ROM tests; where the
# package source lacks one, its tests are skipped.
optional="grub-rescue-pc ipxe memtest86+"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=""
for p in $packages; do
    installed "$p" || missing="$missing $p"
done
missing_optional=""
for p in $optional; do
    installed "$p" || missing_optional="$missing_optional $p"
done
[ -z "$missing$missing_optional" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "Installing:$missing$missing_optional"
$SUDO apt-get update -qq
if [ -n "$missing" ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
for p in $missing_optional; do
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$p" ||
        echo "$p not available: its tests are skipped" >&2
done
