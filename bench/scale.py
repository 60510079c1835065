#!/usr/bin/env python3
"""Scale checks: the work grows, the cost must grow no faster.

    bench/scale.py --bin build-bench/bin [--dir /dev/shm/wendel-bench] [--only dir,volume,file]

1. dir:    a directory of 32,768 and one of 65,536 entries (16,383 and
           32,767 files with their long-name entries, "." and ".."), copied
           with pelkon /s, listed with sirvan /s /a and deleted with
           rasmet /s /a. Twice the entries may cost about twice the time.
2. volume: the same 200 files copied into a FAT32 volume of 1 GiB and into
           a sparse one of 32 GiB. The bigger volume may cost about the same.
3. file:   one file of 1 GiB and one of 4 GiB - 1 byte (the largest a FAT
           file can be) copied FAT32 -> FAT32. Four times the bytes may cost
           about four times the time.

Every result is checked (fsck.fat, names or contents), each timing is the
median of a few runs (hyperfine), and the ratios are printed. Fixtures are
built deterministically and cached like those of bench.py; the file check
needs about 11 GB of room in the work directory (--dir).
"""
import argparse, json, os, random, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import digest_host, digest_tree, fsck, out, sh  # noqa: E402


def fsck_largest_file(img, name):
    """fsck.fat counts the length of a chain in 32 bits: the chain of
    exactly 4 GiB that a file of 4 GiB - 1 byte has reads to it as 0 bytes
    long. That one report about that file is the checker's mistake; any
    other report is not."""
    r = subprocess.run(f"fsck.fat -n {img}", shell=True, capture_output=True, text=True)
    if r.returncode == 0:
        return
    known = {name, "  File size is 4294967295 bytes, cluster chain length is 0 bytes.",
             "  Truncating file to 0 bytes.", "Leaving filesystem unchanged.", ""}
    rest = [l for l in (r.stdout + r.stderr).splitlines()
            if l not in known and not l.startswith("fsck.fat ") and " files, " not in l]
    if rest:
        sys.exit(f"fsck.fat found damage in {img}:\n{r.stdout}{r.stderr}")

FIXTURE_VERSION = 1


def fixture(fx, name, make):
    path = os.path.join(fx, name)
    stamp = path + ".done"
    if not os.path.exists(stamp):
        if os.path.exists(path):
            os.remove(path)
        print(f"  making fixture {name}", flush=True)
        make(path)
        open(stamp, "w").close()
    return path


def mkfs32(path, mib, label="SCALE"):
    sh(f"mkfs.fat -C -F 32 -i 20261222 -n {label} {path} {mib * 1024} >/dev/null")


def wide_directory(path, files):
    """A FAT32 image whose subdirectory VIELE holds `files` empty files
    F0000001.TXT ... (8.3 names: one slot each), written straight into the
    image: mtools takes a long time to fill one directory this far."""
    mkfs32(path, 256)
    with open(path, "r+b") as f:
        boot = f.read(512)
        bps, = struct.unpack_from("<H", boot, 11)
        spc = boot[13]
        reserved, = struct.unpack_from("<H", boot, 14)
        fats = boot[16]
        spf, = struct.unpack_from("<I", boot, 36)
        root, = struct.unpack_from("<I", boot, 44)
        data = reserved + fats * spf
        cluster_bytes = bps * spc
        slots = files + 2
        clusters = (slots * 32 + cluster_bytes - 1) // cluster_bytes
        first = root + 1  # the clusters behind the root's, all free on a new volume

        def at(cluster):
            return (data + (cluster - 2) * spc) * bps

        stamp = struct.pack("<HH", (12 << 11), ((2026 - 1980) << 9) | (12 << 5) | 22)

        def entry(name11, attributes, cluster, size=0):
            return (name11 + bytes([attributes]) + bytes(8) + struct.pack("<H", cluster >> 16) + stamp +
                    struct.pack("<HI", cluster & 0xFFFF, size))

        body = entry(b".          ", 0x10, first) + entry(b"..         ", 0x10, 0)
        for i in range(1, files + 1):
            body += entry(b"F%07d" % i + b"TXT", 0x20, 0)
        body += bytes(clusters * cluster_bytes - len(body))
        f.seek(at(first))
        f.write(body)
        # The root entry of VIELE, in the root's first free slot.
        f.seek(at(root))
        root_bytes = bytearray(f.read(cluster_bytes))
        for s in range(0, cluster_bytes, 32):
            if root_bytes[s] == 0:
                root_bytes[s:s + 32] = entry(b"VIELE      ", 0x10, first)
                break
        f.seek(at(root))
        f.write(root_bytes)
        # The chain in every FAT copy.
        for k in range(fats):
            for j in range(clusters):
                c = first + j
                value = 0x0FFFFFFF if j == clusters - 1 else c + 1
                f.seek((reserved + k * spf) * bps + c * 4)
                f.write(struct.pack("<I", value))
        # FSInfo: free count and hint.
        fsinfo, = struct.unpack_from("<H", boot, 48)
        f.seek(fsinfo * bps)
        info = bytearray(f.read(512))
        free, = struct.unpack_from("<I", info, 488)
        if free != 0xFFFFFFFF:
            struct.pack_into("<I", info, 488, free - clusters)
        struct.pack_into("<I", info, 492, first + clusters)
        f.seek(fsinfo * bps)
        f.write(info)


def hyperfine(cmds, runs):
    """cmds: [(prepare, command)]; medians in seconds."""
    js = tempfile.mktemp(suffix=".json")
    hf = ["hyperfine", "--runs", str(runs), "--export-json", js, "--style", "none"]
    for prepare, command in cmds:
        hf += ["--prepare", prepare, command]
    subprocess.run(hf, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    res = json.load(open(js))["results"]
    os.remove(js)
    return [r["median"] for r in res]


def env_for(work, drives, name="scalerc"):
    rc = os.path.join(work, name)
    with open(rc, "w") as f:
        f.write("WENDEL_CODEPAGE=850\nWENDEL_CURRENT_DRIVE=C\n")
        for k, v in drives.items():
            f.write(f"WENDEL_DRIVE_{k}={v}\n")
    return f"export WENDELRC={rc} WENDEL_CONSOLE=raw;"


def report(rows, title, what, sizes, times, limit):
    growth = sizes[1] / sizes[0]
    ratio = times[1] / times[0]
    verdict = "ok" if ratio <= growth * limit else "GROWS FASTER"
    print(f"    {what}: {times[0]:.3f} s -> {times[1]:.3f} s (x{ratio:.2f} for x{growth:g} the work) {verdict}",
          flush=True)
    rows.append({"check": title, "what": what, "sizes": sizes, "times": times, "ratio": ratio,
                 "work_ratio": growth, "ok": verdict == "ok"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", type=lambda s: s.split(","), default=["dir", "volume", "file"])
    default_dir = "/dev/shm/wendel-bench" if os.path.isdir("/dev/shm") else os.path.join(tempfile.gettempdir(), "wendel-bench")
    ap.add_argument("--dir", default=default_dir)
    args = ap.parse_args()
    B = os.path.abspath(args.bin)
    fx = os.path.join(args.dir, f"scale-fixtures-v{FIXTURE_VERSION}")
    work = os.path.join(args.dir, "scale-work")
    os.makedirs(fx, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    src, dst = os.path.join(work, "src.img"), os.path.join(work, "dst.img")
    rows = []
    quiet = "</dev/null >/dev/null"

    if "dir" in args.only:
        print("\n[dir] directories of 32,768 and 65,536 entries", flush=True)
        sizes = [16383, 32767]
        images = [fixture(fx, f"wide{n}.img", lambda p, n=n: wide_directory(p, n)) for n in sizes]
        empty = fixture(fx, "wide-empty.img", lambda p: (mkfs32(p, 256), sh(f"MTOOLS_SKIP_CHECK=1 mmd -i {p} ::/ZIEL")))
        env = env_for(work, {"C": src, "D": dst})
        copy, listing, delete = [], [], []
        for n, image in zip(sizes, images):
            prep = f"cp --sparse=always {image} {src} && cp --sparse=always {empty} {dst}"
            run = f"{env} {B}/pelkon 'C:\\VIELE\\*' 'D:\\ZIEL' /s /y /b {quiet}"
            sh(prep)
            sh(run)
            fsck(dst)
            listed = out(f"MTOOLS_SKIP_CHECK=1 mdir -a -i {dst} ::/ZIEL | tail -3")
            # mdir counts "." and ".." as files.
            if f"{n + 2} files" not in listed:
                sys.exit(f"copy of {n} entries: {listed}")
            copy.append((prep, run))
            # The copy is what the listing and the delete work on: the files
            # with their long-name entries, 2 slots each, "." and "..".
            listing.append((f"cp --sparse=always {image} {src} && cp --sparse=always {empty} {dst} && {run}",
                            f"{env} {B}/sirvan 'D:\\ZIEL' /s /a {quiet}"))
            delete.append((f"cp --sparse=always {image} {src} && cp --sparse=always {empty} {dst} && {run}",
                           f"{env} echo J | {B}/rasmet 'D:\\ZIEL\\*' /a >/dev/null"))
        report(rows, "dir", "copy (pelkon)", sizes, hyperfine(copy, args.runs), 1.3)
        report(rows, "dir", "listing (sirvan)", sizes, hyperfine(listing, args.runs), 1.3)
        report(rows, "dir", "delete (rasmet)", sizes, hyperfine(delete, args.runs), 1.3)
        fsck(dst)
        left = out(f"MTOOLS_SKIP_CHECK=1 mdir -a -i {dst} ::/ZIEL | tail -3")
        if "2 files" not in left:
            sys.exit("delete left entries behind: " + left)

    if "volume" in args.only:
        print("\n[volume] 200 files into FAT32 volumes of 1 GiB and 32 GiB (sparse)", flush=True)
        def small_tree(p):
            os.makedirs(p)
            rnd = random.Random(3)
            for i in range(200):
                with open(os.path.join(p, f"Datei mit langem Namen {i:03d}.bin"), "wb") as f:
                    f.write(rnd.randbytes(rnd.randint(1, 64 << 10)))
        tree = fixture(fx, "tree200", small_tree)
        source = fixture(fx, "tree200.img", lambda p: (mkfs32(p, 64), sh(f"MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i {p} '{tree}' ::/")))
        sizes = [1, 32]
        volumes = [fixture(fx, f"vol{g}g.img", lambda p, g=g: mkfs32(p, g * 1024)) for g in sizes]
        env = env_for(work, {"C": src, "D": dst})
        cmds = []
        for g, volume in zip(sizes, volumes):
            prep = f"cp --sparse=always {source} {src} && cp --sparse=always {volume} {dst}"
            run = f"{env} {B}/pelkon 'C:\\*' 'D:\\' /s /y /b {quiet}"
            sh(prep)
            sh(run)
            fsck(dst)
            if digest_tree(dst, "::/tree200/") != digest_host(tree):
                sys.exit(f"copy into {g} GiB differs")
            cmds.append((prep, run))
        times = hyperfine(cmds, args.runs)
        # The same work on both: the ratio of the times against 1.
        report(rows, "volume", "copy into 1 GiB -> 32 GiB", [1, 1], times, 1.3)

    if "file" in args.only:
        print("\n[file] one file of 1 GiB and one of 4 GiB - 1 byte", flush=True)
        sizes = [1 << 30, (4 << 30) - 1]

        def data(p, size):
            rnd = random.Random(size)
            block = rnd.randbytes(1 << 20)
            with open(p, "wb") as f:
                left = size
                while left > 0:
                    n = min(left, len(block))
                    f.write(block[:n])
                    left -= n

        cmds, wanted = [], []
        for size in sizes:
            # The image holds the file; of the data only its digest is kept.
            def make_image(p, size=size):
                host = p + ".data"
                data(host, size)
                mkfs32(p, size // (1 << 20) + 256)
                sh(f"MTOOLS_SKIP_CHECK=1 mcopy -i {p} {host} ::/GROSS.BIN")
                with open(p + ".sha", "w") as f:
                    f.write(out(f"sha256sum < {host}").split()[0])
                os.remove(host)
            image = fixture(fx, f"file{size}.img", make_image)
            want = open(image + ".sha").read().strip()
            empty = fixture(fx, f"file{size}-empty.img", lambda p, size=size: mkfs32(p, size // (1 << 20) + 256))
            # The source is only read: the fixture itself is drive C:.
            prep = f"cp --sparse=always {empty} {dst}"
            run = f"{env_for(work, {'C': image, 'D': dst}, f'rc{size}')} {B}/pelkon 'C:\\GROSS.BIN' 'D:\\' /y /b {quiet}"
            sh(prep)
            sh(run)
            fsck_largest_file(dst, "/GROSS.BIN")
            got = out(f"MTOOLS_SKIP_CHECK=1 mtype -i {dst} ::/GROSS.BIN | sha256sum").split()[0]
            if got != want:
                sys.exit(f"copy of {size} bytes differs")
            cmds.append((prep, run))
            wanted.append(size)
        report(rows, "file", "copy of 1 GiB -> 4 GiB - 1", wanted, hyperfine(cmds, args.runs), 1.3)
        os.remove(dst)

    json.dump(rows, open(os.path.join(args.dir, "scale.json"), "w"), indent=1)
    if not all(r["ok"] for r in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
