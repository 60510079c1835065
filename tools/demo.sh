#!/bin/bash
# The suite at work end to end on volumes this script makes itself: a FAT32
# disk image (mkfs.fat) and a Joliet CD image (xorriso). It builds the
# programs, shows each command before it runs it, and leaves the images in
# demo/ for other tools to open (mdir -i demo/disk.img ::/, isoinfo -J -l -i demo/cd.iso).
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
run() {
    echo
    echo "\$ $*"
    "$bin/$@" || echo "(exit code $?)"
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
echo "The images stay in $demo: try  mdir -i $demo/disk.img -/ ::/ ; ls -R $demo/zurueck"
