#!/bin/sh
# Installs the Debian packages that building, testing and the demo need,
# only those that are missing. Uses sudo when not run as root.
set -e
packages="g++ cmake make libgtest-dev mtools dosfstools xorriso genisoimage $*"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
