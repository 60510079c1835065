#!/bin/bash
# Makes the seed corpora of the fuzz targets from small images that mkfs.fat,
# mtools and xorriso build: OUT/fat_read, OUT/cd_read and OUT/fat_write.
#
#   fuzz/make_corpus.sh OUT
#
# Each seed is the target's script header followed by the image without its
# zero tail (the targets pad a volume to the size it claims), so that even
# the 2 MiB FAT16 volume makes a seed of a few KiB.
set -euo pipefail

out=${1:?usage: make_corpus.sh OUT}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out/fat_read" "$out/cd_read" "$out/fat_write"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=1715949296 TZ=UTC
umlaut_name=$(printf 'Gr\xc3\xbc\xc3\x9fe aus M\xc3\xbcnchen.txt')

# header SIZE MODE STRING... : the mode byte, the strings each ended by NUL,
# zeros up to SIZE bytes.
header() {
    local size=$1 mode=$2
    shift 2
    {
        printf "\\$(printf '%03o' "$mode")"
        for s in "$@"; do printf '%s\0' "$s"; done
        head -c "$size" /dev/zero
    } | head -c "$size"
}

# ops SIZE MODE FORMAT : a write script given as a printf format (octal
# escapes for the operation bytes), zeros up to SIZE bytes.
ops() {
    local size=$1 mode=$2 format=$3
    {
        printf "\\$(printf '%03o' "$mode")"
        printf "$format"
        printf '\377'
        head -c "$size" /dev/zero
    } | head -c "$size"
}

# The image without its trailing all-zero units of UNIT bytes.
stripped() {
    local image=$1 unit=$2 keep
    keep=$(od -An -v -tu1 -w"$unit" "$image" | awk '/[1-9]/ { last = NR } END { print last + 0 }')
    head -c $((keep * unit)) "$image"
}

# seed FILE HEADERFILE IMAGE UNIT
seed() { { cat "$2"; stripped "$3" "$4"; } > "$1"; }

patch_u32() {  # patch_u32 FILE OFFSET VALUE, little-endian
    local v=$3
    printf "\\$(printf '%03o' $((v & 255)))\\$(printf '%03o' $((v >> 8 & 255)))\\$(printf '%03o' $((v >> 16 & 255)))\\$(printf '%03o' $((v >> 24 & 255)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

u8() { od -An -tu1 -j"$2" -N1 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j"$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
patch_u8() { printf "\\$(printf '%03o' $(($3 & 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
patch_u16() { patch_u8 "$1" "$2" "$3"; patch_u8 "$1" $(($2 + 1)) $(($3 >> 8)); }
patch_both32() {  # patch_both32 FILE OFFSET VALUE: little-endian, then big-endian
    patch_u32 "$1" "$2" "$3"
    local i
    for i in 0 1 2 3; do patch_u8 "$1" $(($2 + 7 - i)) $(($3 >> (8 * i))); done
}

# FAT12 entry N of every FAT copy := V.
fat12_set() {
    local img=$1 n=$2 v=$3 bps fats spf res k at b0 b1
    bps=$(u16 "$img" 11); res=$(u16 "$img" 14); fats=$(u8 "$img" 16); spf=$(u16 "$img" 22)
    for ((k = 0; k < fats; k++)); do
        at=$(( (res + k * spf) * bps + n * 3 / 2 ))
        b0=$(u8 "$img" $at); b1=$(u8 "$img" $((at + 1)))
        if ((n % 2 == 0)); then
            patch_u8 "$img" $at $((v & 255)); patch_u8 "$img" $((at + 1)) $(((b1 & 0xF0) | (v >> 8 & 0x0F)))
        else
            patch_u8 "$img" $at $(((b0 & 0x0F) | ((v & 0x0F) << 4))); patch_u8 "$img" $((at + 1)) $((v >> 4 & 255))
        fi
    done
}

# Offset of the record NAME in the directory block at EXTENT of an ISO image.
iso_record() {
    local img=$1 extent=$2 name=$3 p end len
    p=$((extent * 2048)); end=$((p + 2048))
    while ((p < end)); do
        len=$(u8 "$img" $p)
        ((len == 0)) && return 1
        if [ "$(dd if="$img" bs=1 skip=$((p + 33)) count="$(u8 "$img" $((p + 32)))" status=none | tr -d '\000')" = "$name" ]; then
            echo $p
            return 0
        fi
        p=$((p + len))
    done
    return 1
}

files() {  # a small host tree for the images
    local d=$work/tree
    rm -rf "$d"
    mkdir -p "$d/Lange Namen/Tiefer/Noch tiefer" "$d/DOCS" "$d/leer"
    echo "Hallo" > "$d/README.TXT"
    echo "langer Name" > "$d/Lange Namen/Datei mit langem Namen.txt"
    echo "13" > "$d/Lange Namen/ABCDEFGHIJKLM"
    echo "tief" > "$d/Lange Namen/Tiefer/Noch tiefer/ganz unten.dat"
    echo "punkte" > "$d/DOCS/a.b.c.d"
    echo "x" > "$d/DOCS/$umlaut_name"
    seq 1 100 | head -c 300 > "$d/DOCS/kurz.bin"
    printf '%s' "$(head -c 200 /dev/zero | tr '\0' 'n')" > "$d/DOCS/$(printf 'N%.0s' $(seq 1 200)).txt"
    echo "$d"
}

fat_image() {  # fat_image IMAGE BITS KIB MKFS-OPTIONS...
    local image=$1 bits=$2 kib=$3
    shift 3
    rm -f "$image"
    mkfs.fat -C -F "$bits" -i 12345678 -n WENDEL "$@" "$image" "$kib" > /dev/null 2>&1
}

populate() {  # populate IMAGE TREE: the tree, a deleted file, a file of many clusters
    local image=$1 tree=$2
    mcopy -s -i "$image" "$tree"/* ::/
    echo weg > "$work/weg.txt"
    mcopy -i "$image" "$work/weg.txt" "::/Gel$(printf '\xc3\xb6')schte Datei.txt"
    mdel -i "$image" "::/Gel$(printf '\xc3\xb6')schte Datei.txt"
}

tree=$(files)

# --- FAT images -------------------------------------------------------------
fat_image "$work/f12a.img" 12 64
populate "$work/f12a.img" "$tree"

fat_image "$work/f12b.img" 12 256 -s 1 -r 64
populate "$work/f12b.img" "$tree"
# 400 clusters of zeros: the chain crosses the FAT12 entries that straddle
# the first and second FAT sector ends (341, 682 are not reached; 341 is).
for i in $(seq 1 40); do echo "$i" > "$work/n$i"; mcopy -i "$work/f12b.img" "$work/n$i" "::/Lange Namen/Eintrag Nummer $i.txt"; done
head -c $((400 * 512)) /dev/zero > "$work/gross.bin"
mcopy -i "$work/f12b.img" "$work/gross.bin" "::/DOCS/gross.bin"

fat_image "$work/f12c.img" 12 128 -s 2 -f 1 -r 16
populate "$work/f12c.img" "$tree"

fat_image "$work/f16.img" 16 2100 -s 1 -r 64
populate "$work/f16.img" "$tree"
for i in $(seq 1 30); do echo "$i" > "$work/r$i"; mcopy -i "$work/f16.img" "$work/r$i" "::/Wurzel Eintrag $i.txt" 2>/dev/null || break; done

# mtools takes a volume for FAT32 only when it has 65525 clusters or more:
# the tree goes onto such a volume, which is then cut down to its first 300
# clusters (its boot sector patched to the new size), a FAT32 volume by name
# with a FAT larger than it needs.
fat_image "$work/f32.img" 32 34000 -s 1 -f 1 -R 8
populate "$work/f32.img" "$tree"
f32_sectors=$(( 8 + $(od -An -tu4 -j36 -N4 "$work/f32.img") + 300 ))
patch_u32 "$work/f32.img" 32 "$f32_sectors"
truncate -s $((f32_sectors * 512)) "$work/f32.img"

fat_image "$work/f12e.img" 12 64 -s 1 -r 16

# Damaged volumes, each with one fault of the kind a walk or a writer must
# survive: a directory that contains itself, two files on one chain, a chain
# that loops, a size beyond the chain, an old entry behind the end mark.
rm -f "$work/base.img"
mkfs.fat -C -F 12 -s 1 -r 16 -i 12345678 "$work/base.img" 64 > /dev/null
mkdir -p "$work/short"
head -c 600 /dev/zero | tr '\0' 'x' > "$work/short/X.TXT"
cp "$work/short/X.TXT" "$work/short/Y.TXT"
mmd -i "$work/base.img" ::/A ::/A/B
mcopy -i "$work/base.img" "$work/short/X.TXT" "$work/short/Y.TXT" ::/
root_at=$(( (1 + 2 * $(u16 "$work/base.img" 22)) * 512 ))
data_at=$(( root_at + 16 * 32 ))
cluster_of() { u16 "$work/base.img" $(($1 + 26)); }
a_cluster=$(cluster_of $root_at)
b_entry=$(( data_at + (a_cluster - 2) * 512 + 2 * 32 ))
x_cluster=$(cluster_of $((root_at + 32)))
for damage in loop cross chainloop size ghost; do
    cp "$work/base.img" "$work/d-$damage.img"
    case $damage in
        loop) patch_u16 "$work/d-$damage.img" $((b_entry + 26)) "$a_cluster" ;;
        cross) patch_u16 "$work/d-$damage.img" $((root_at + 2 * 32 + 26)) "$x_cluster" ;;
        chainloop) fat12_set "$work/d-$damage.img" $((x_cluster + 1)) "$x_cluster" ;;
        size) patch_u32 "$work/d-$damage.img" $((root_at + 32 + 28)) 4294967295 ;;
        ghost) dd if="$work/base.img" of="$work/d-$damage.img" bs=1 skip=$((root_at + 32)) seek=$((root_at + 5 * 32)) \
                   count=32 conv=notrunc status=none ;;
    esac
done

n=0
for img in f12a f12b f12c f16 f32 f12e d-loop d-cross d-chainloop d-size d-ghost; do
    i=$work/$img.img
    for variant in \
        "0|\\|C:\\Lange Namen\\Datei mit langem Namen.txt|LANGEN~1\\TIEFER" \
        "1|LANGEN~1|Tiefer\\Noch tiefer\\ganz unten.dat|..\\README.TXT|\\DOCS\\*.TXT" \
        "6|LANGEN~1\\TIEFER|..|NOCHTI~1\\GANZUN~1.DAT|*" \
        "24|DOCS|A.B.C.D|$(printf 'Gr\x81\xe1e aus M\x81nchen.txt')|C:\\DOCS\\N*" \
        "41|\\|C:\\|\\.|\\DOCS\\.\\..\\DOCS"; do
        IFS='|' read -r -a parts <<< "$variant"
        header 256 "${parts[0]}" "${parts[@]:1}" > "$work/h"
        seed "$out/fat_read/$img-$n" "$work/h" "$i" 512
        n=$((n + 1))
    done
done

# Write scripts (see fuzz/fat_write.cpp): make directories, create files with
# and without data, delete, rename, remove directories, allocate and
# release, replace.
write_scripts=(
    '\000\000\000Neues Verzeichnis\000\000\001\000Unterordner mit langem Namen\000\001\002\000\003\000\000datei.txt\000'
    '\001\000\000\005\000\000Eine Datei mit einem sehr langen Namen, der viele Eintraege braucht.txt\000\002\000\001\000\003\000\002\000Umbenannt.txt\000'
    '\003\001\000\000Neuer Name fuer den Ordner\000\004\000\000\004\002\000\005\000\012'
    '\006\000\000\000\002\001\002\000\000\000\000\377KETTE\000\002\002\003\001'
    '\000\000\000A\000\000\001\000B\000\000\002\000C\000\001\003\000\000\000\000x.y\000\003\001\000\356Lang\000'
    '\001\000\000\001\000\000gr\201\341e.txt\000\001\000\000\001\000\000GR\201\341E.TXT\000\003\000\001\000ab\000'
    '\000\000\000dir\000\001\004\000\001\000\000file\000\004\000\000\002\000\000\001\005\000\002'
)
n=0
for img in f12a f12b f12c f16 f32 f12e d-loop d-cross d-chainloop d-size d-ghost; do
    i=$work/$img.img
    m=0
    for s in "${write_scripts[@]}"; do
        mode=$(( (m % 3 == 1) ? 5 : (m % 3 == 2 ? 8 : 1) ))
        ops 512 "$mode" "$s" > "$work/h"
        seed "$out/fat_write/$img-$n" "$work/h" "$i" 512
        n=$((n + 1)); m=$((m + 1))
    done
done

# --- CD-ROM images ----------------------------------------------------------
mkdir -p "$work/deep"
d=$work/deep
for l in 1 2 3 4 5 6 7 8 9 10; do d="$d/Ebene $l"; mkdir -p "$d"; echo "$l" > "$d/datei $l.txt"; done
mkdir -p "$work/twins/A/Leer" "$work/twins/B/Leer" "$work/twins/C"
echo a > "$work/twins/A/gleich.txt"; echo b > "$work/twins/B/gleich.txt"

xorriso -as mkisofs -quiet -J -V WENDEL_CD -o "$work/j1.iso" "$tree" > /dev/null 2>&1
xorriso -as mkisofs -quiet -V NUR_ISO -o "$work/i1.iso" "$tree" > /dev/null 2>&1
xorriso -as mkisofs -quiet -J -joliet-long -o "$work/j2.iso" "$work/deep" > /dev/null 2>&1
genisoimage -quiet -J -V TWINS -o "$work/g1.iso" "$work/twins" > /dev/null 2>&1

# Damaged discs: in the ISO 9660 tree of D, the records of its
# subdirectories lead back to D itself (all of them, or all but the one that
# holds a file).
mkdir -p "$work/loop/D/A" "$work/loop/D/B" "$work/loop/D/C"
genisoimage -quiet -J -o "$work/l1.iso" "$work/loop" > /dev/null 2>&1
echo c > "$work/loop/D/C/datei.txt"
genisoimage -quiet -J -o "$work/l2.iso" "$work/loop" > /dev/null 2>&1
for img in l1 l2; do
    i=$work/$img.iso
    root=$(u32 "$i" $((16 * 2048 + 156 + 2)))
    d_record=$(iso_record "$i" "$root" D)
    d_extent=$(u32 "$i" $((d_record + 2)))
    for sub in A B C; do
        [ "$img" = l2 ] && [ $sub = C ] && continue
        r=$(iso_record "$i" "$d_extent" $sub)
        patch_both32 "$i" $((r + 2)) "$d_extent"
    done
done

# Discs as people rip and master them: siblings that only empty files tell
# apart, a directory hidden from the Joliet tree, relocated deep directories
# (-R), and a disc the mastering tools will not make (files in several
# extents, one of them breaking off, dates outside the DOS years).
mkdir -p "$work/sib/_alpha/inner" "$work/sib/zeta/deeper" "$work/hid/SECRET" "$work/hid/ZZZ"
touch "$work/sib/_alpha/e1" "$work/sib/zeta/e2" "$work/sib/zeta/deeper/e3"
echo s > "$work/hid/SECRET/s.txt"; echo z > "$work/hid/ZZZ/z.txt"
xorriso -as mkisofs -quiet -J -o "$work/s1.iso" "$work/sib" > /dev/null 2>&1
genisoimage -quiet -J -hide-joliet SECRET -o "$work/h1.iso" "$work/hid" > /dev/null 2>&1
genisoimage -quiet -J -R -o "$work/r1.iso" "$work/deep" > /dev/null 2>&1
cat > "$work/m1.json" <<'JSON'
{"volume": "MULTI", "root": {"entries": [
  {"name": "MULTI.DAT;1", "data": {"pattern": 9192}, "sections": [4096, 4096, 1000]},
  {"name": "APART.DAT;1", "data": {"pattern": 5000}, "sections": [4096, 904], "section_gap": 1},
  {"name": "CUT.DAT;1", "data": {"pattern": 3000}, "flags": 128},
  {"name": "SUB", "dir": true, "entries": [
    {"name": "Y1970.TXT;1", "data": "a", "date": [70, 6, 15, 10, 20, 30]},
    {"name": "Y2150.TXT;1", "data": "b", "date": [250, 6, 1, 12, 0, 0]}]}
]}}
JSON
python3 "$source_dir/tests/cdrom/make_disc.py" "$work/m1.json" "$work/m1.iso"
# Rock Ridge without Joliet: names and relocated directories; and system
# use areas whose continuation areas chain a name, loop and overrun.
genisoimage -quiet -R -o "$work/r2.iso" "$work/deep" > /dev/null 2>&1
ce() { printf '43451c01%s%s%s' "$1" "$(both32 "$2")" "$(both32 "$3")"; }
both32() { printf '%02x%02x%02x%02x%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) \
    $(($1 >> 24 & 255)) $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)); }
cat > "$work/u1.json" <<JSON
{"volume": "SUSP", "blocks": {"C": "4e4d0f0100576569746572", "L": "$(ce @L@ 0 28)"},
 "root": {"su": "53500701beef00", "entries": [
  {"name": "NAME.TXT;1", "data": "a", "su": "4e4d0c01004c616e6700"},
  {"name": "WEITER.TXT;1", "data": "b", "su": "$(ce @C@ 0 11)"},
  {"name": "LOOP.TXT;1", "data": "c", "su": "$(ce @L@ 0 28)"},
  {"name": "LANG.TXT;1", "data": "d", "su": "4e4d40010041"},
  {"name": "SUB", "dir": true, "su": "4e4d080100556e7465", "entries": [
    {"name": "FERN.TXT;1", "data": "e", "su": "$(ce "$(both32 99999)" 2040 28)"}]}
]}}
JSON
python3 "$source_dir/tests/cdrom/make_disc.py" "$work/u1.json" "$work/u1.iso"

# Sections anywhere on the disc (in another order, apart), and damaged
# ones (past the volume, not filling their blocks); relocated directories
# of short names, for a current directory inside RR_MOVED; empty siblings
# whose names mangle alike, told apart by their dates.
cat > "$work/m2.json" <<'JSON'
{"volume": "SCATTER", "root": {"entries": [
  {"name": "SHUFFLE.DAT;1", "data": {"pattern": 7144}, "sections": [4096, 2048, 1000], "section_order": [2, 0, 1]},
  {"name": "BEYOND.DAT;1", "data": {"pattern": 3048}, "sections": [2048, 1000], "section_at": [null, 100000]},
  {"name": "RAGGED.DAT;1", "data": {"pattern": 2000}, "sections": [1000, 1000]},
  {"name": "APART.DAT;1", "data": {"pattern": 5000}, "sections": [4096, 904], "section_gap": 3}
]}}
JSON
python3 "$source_dir/tests/cdrom/make_disc.py" "$work/m2.json" "$work/m2.iso"
mkdir -p "$work/rr/a/b/c/d/e/f/g/h/i"
echo t > "$work/rr/a/b/c/d/e/f/g/h/i/tief.txt"
genisoimage -quiet -R -o "$work/r3.iso" "$work/rr" > /dev/null 2>&1
mkdir -p "$work/alike/a b" "$work/alike/a_b" "$work/alike/a.b"
touch -d '2001-01-01 10:00:00' "$work/alike/a b"
touch -d '2002-02-02 11:00:00' "$work/alike/a_b"
xorriso -as mkisofs -quiet -J -o "$work/e1.iso" "$work/alike" > /dev/null 2>&1
genisoimage -quiet -J -o "$work/e2.iso" "$work/alike" > /dev/null 2>&1

n=0
for img in j1 i1 j2 g1 l1 l2 s1 h1 r1 m1 r2 u1 m2 r3 e1 e2; do
    i=$work/$img.iso
    for variant in \
        "0|\\|E:\\Lange Namen\\Datei mit langem Namen.txt|E:\\DOCS" \
        "1|LANGE_NA|\\README.TXT|E:\\LANGE_NA\\TIEFER\\NOCH_TIE\\" \
        "4|EBENE_1\\EBENE_2\\EBENE_3|..\\..|E:\\EBENE_1\\" \
        "40|A\\LEER|\\B\\LEER|E:\\C\\" \
        "8|DOCS|*|E:\\*" \
        "0|D|E:\\D\\C\\DATEI.TXT|\\D\\A\\B" \
        "0|\\ZETA\\DEEPER|E:\\*|\\SECRET" \
        "0|\\RR_MOVED\\EBENE_8|E:\\SUB\\*|E:\\MULTI.DAT" \
        "0|\\RR_MOVED\\H\\I|..\\*|\\A_B0" \
        "0|\\A_B000|E:\\SHUFFLE.DAT|\\A.B"; do
        IFS='|' read -r -a parts <<< "$variant"
        header 256 "${parts[0]}" "${parts[@]:1}" > "$work/h"
        seed "$out/cd_read/$img-$n" "$work/h" "$i" 2048
        n=$((n + 1))
    done
done

echo "seeds: $(ls "$out/fat_read" | wc -l) fat_read, $(ls "$out/cd_read" | wc -l) cd_read, $(ls "$out/fat_write" | wc -l) fat_write in $out"
