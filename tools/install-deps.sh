#!/bin/sh
# Installs the Debian packages that building, testing and the demo need,
# only those that are missing. Uses sudo when not run as root. apt's
# progress goes to standard error, so that what a caller prints on standard
# output stays readable.
#
#   tools/install-deps.sh            what the build and the tests need
#   tools/install-deps.sh --demo     what tools/demo.sh needs: the compiler,
#                                    CMake and the tools that make its images
#   tools/install-deps.sh PKG...     the test set and PKG...
set -e
if [ "${1:-}" = "--demo" ]; then
    shift
    packages="g++ cmake make mtools dosfstools xorriso $*"
    optional=""
else
    packages="g++ cmake make libgtest-dev mtools dosfstools xorriso genisoimage libcdio-utils lintian dpkg-dev $*"
    # Packages that ship bootable CD images for the CD-ROM tests; where the
    # package source lacks one, its tests are skipped.
    optional="grub-rescue-pc ipxe memtest86+"
fi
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
{
    echo "Installing:$missing$missing_optional"
    $SUDO apt-get update -qq
    if [ -n "$missing" ]; then
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
    fi
    for p in $missing_optional; do
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$p" ||
            echo "$p not available: its tests are skipped"
    done
} >&2
