#!/bin/sh
# The Debian package as cpack makes it from a build directory: lintian
# finds no error, the C library is its one dependency (the C++ runtime is
# linked in), and it holds the compressed manual pages, the copyright and
# the changelog. Skipped (77) where lintian or dpkg-shlibdeps is missing.
set -e
build=$1
if ! command -v lintian >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
    echo "lintian or dpkg-shlibdeps not installed: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$build"
if ! cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
deb=$(ls "$work"/*.deb)
fail() { echo "$*"; exit 1; }
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found errors"; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q '^libc6 ' || fail "Depends: '$depends' does not name libc6"
echo "$depends" | grep -q ',' && fail "Depends: '$depends' names more than the C library"
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/pelkon usr/share/man/man1/pelkon.1.gz usr/share/man/man7/wendel.7.gz \
         usr/share/doc/wendel-tools/copyright usr/share/doc/wendel-tools/changelog.gz; do
    echo "$contents" | grep -q " \./$f\$" || fail "the package lacks $f"
done
echo "package ok: Depends: $depends"
