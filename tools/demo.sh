#!/bin/bash
# The suite at work end to end on volumes this script makes itself: a FAT32
# disk image (mkfs.fat) and a Joliet CD image (xorriso). It builds the
# programs, shows each command before it runs it, and leaves the images in
# demo/ for other tools to open with the packages it installs
# (mdir -i demo/disk.img ::/, xorriso -indev demo/cd.iso -find /).
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh --demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

demo=$PWD/demo
rm -rf "$demo"
mkdir -p "$demo/cd/Dokumente/Briefe und Berichte" "$demo/cd/Bilder vom Urlaub"
printf 'Hallo Welt!\r\n' >"$demo/cd/Lies mich zuerst.txt"
printf 'Sehr geehrte Damen und Herren,\r\n' >"$demo/cd/Dokumente/Briefe und Berichte/Brief an die Stadtwerke.txt"
printf 'Quartal 1\r\nQuartal 2\r\n' >"$demo/cd/Dokumente/Jahresbericht 2026.txt"
head -c 200000 /dev/urandom >"$demo/cd/Bilder vom Urlaub/Strand am Abend.raw"
xorriso -as mkisofs -quiet -J -V WENDEL_DEMO -o "$demo/cd.iso" "$demo/cd" 2>/dev/null
mkfs.fat -C -F 32 -n WENDELDEMO "$demo/disk.img" 65536 >/dev/null
# A host folder to copy in, and an empty one to copy back out into.
mkdir -p "$demo/austausch/Rezepte" "$demo/zurueck"
printf 'Mehl, Zucker, Eier\n' >"$demo/austausch/Rezepte/Käsekuchen für Oma.txt"
printf 'Привет!\n' >"$demo/austausch/Привет.txt"

# The drive table and DOS state of this run: C: is the disk image, E: the CD.
export WENDELRC=/dev/null
export WENDEL_DRIVE_C="$demo/disk.img"
export WENDEL_CDROM_E="$demo/cd.iso"
# H: and Z: are host folders, served as redirected drives.
export WENDEL_FOLDER_H="$demo/austausch"
export WENDEL_FOLDER_Z="$demo/zurueck"
export WENDEL_CURRENT_DRIVE=C
export WENDEL_CODEPAGE=850

bin=$PWD/build/bin
export PATH="$bin:$PATH"

# One argument as a shell reads it back: as it is when it holds nothing the
# shell would take apart, else in single quotes.
shell_quote() {
    case "$1" in
        "" | *[!A-Za-z0-9_./:=+,@%-]*) printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" ;;
        *) printf '%s' "$1" ;;
    esac
}

# Shows a command so that it can be pasted, then runs it.
run() {
    echo
    printf '$'
    for a in "$@"; do printf ' %s' "$(shell_quote "$a")"; done
    echo
    "$@" || echo "(exit code $?)"
}

run mevort C:
run mevort E:
run pelkon 'E:\*' 'C:\' /s /y
run sirvan 'C:\' /s
run dorvik 'C:\Dokumente\Jahresbericht 2026.txt' 'Jahresbericht 2026 (endgültig).txt'
run bimrel 'C:\Neue Projekte für 2027'
run pelkon 'C:\Dokumente\*' 'C:\Neue Projekte für 2027\' /s
run sirvan 'C:\Dokumente'
run rasmet 'C:\Bilder vom Urlaub\*.raw' <<<'J'
run fentor 'C:\Bilder vom Urlaub'
run sirvan 'C:\'
run bimrel 'C:\Aus dem Ordner'
run pelkon 'H:\*' 'C:\Aus dem Ordner' /s
run sirvan 'C:\Aus dem Ordner' /s
run pelkon 'C:\Dokumente\*' 'Z:\' /s
run sirvan 'Z:\' /s
echo
echo "The images stay in $demo: try  mdir -i $(shell_quote "$demo/disk.img") -/ ::/ ; ls -R $(shell_quote "$demo/zurueck")"
echo "To go on by hand, in this shell:"
echo "  export PATH=$(shell_quote "$bin"):\$PATH WENDELRC=/dev/null WENDEL_DRIVE_C=$(shell_quote "$demo/disk.img") WENDEL_CDROM_E=$(shell_quote "$demo/cd.iso")"
