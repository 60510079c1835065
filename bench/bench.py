#!/usr/bin/env python3
"""Benchmark of the suite against mtools on the same work.

Every scenario runs both sides alternately in one hyperfine call (several
runs, medians), each run on a fresh copy of its input image, each writing run
ending with the image synced. The results of one extra run per side are
checked (fsck.fat -n, file contents), so that a fast wrong run cannot win.
Fixtures are deterministic and cached in the work directory (a tmpfs by
default, so that the figures weigh the tools and not the disk).
"""
import argparse, datetime, hashlib, json, os, random, shutil, statistics, subprocess, sys, tempfile

FIXTURE_VERSION = 2
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, **kw)


def out(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.dir = args.dir
        os.makedirs(self.dir, exist_ok=True)
        # A new recipe for the fixtures gets a new directory, so that no stale
        # cached fixture is used.
        self.fx = os.path.join(self.dir, f"fixtures-v{FIXTURE_VERSION}")
        os.makedirs(self.fx, exist_ok=True)
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.work, exist_ok=True)
        self.rc = os.path.join(self.work, "wendelrc")
        self.mtoolsrc = os.path.join(self.work, "mtoolsrc")
        self.rows = []

    # -- fixtures ---------------------------------------------------------
    def fixture(self, name, make):
        path = os.path.join(self.fx, name)
        stamp = path + ".done"
        if not os.path.exists(stamp):
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
            print(f"  making fixture {name}", flush=True)
            make(path)
            open(stamp, "w").close()
        return path

    def make_tree(self, path, files=2000, dirs=20, seed=1):
        rnd = random.Random(seed)
        os.makedirs(path)
        words = ["Bericht", "Projekt", "Rechnung", "Notizen", "Entwurf", "Protokoll",
                 "Übersicht", "Kalkulation", "Präsentation", "Anhang"]
        dnames = [f"{rnd.choice(words)} Abteilung {i:02d}" for i in range(dirs)]
        for d in dnames:
            os.makedirs(os.path.join(path, d))
        for i in range(files):
            d = dnames[i % dirs]
            name = f"{rnd.choice(words)} {i:04d} vom Jahr {1990 + i % 30}.dat"
            size = rnd.randint(1024, 256 * 1024)
            with open(os.path.join(path, d, name), "wb") as f:
                f.write(rnd.randbytes(size))

    def make_fat32(self, path, mib, source=None, label="BENCH"):
        sh(f"mkfs.fat -C -F 32 -i 20261222 -n {label} {path} {mib * 1024} >/dev/null")
        if source:
            sh(f"MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i {path} '{source}'/* ::/")

    # -- running ----------------------------------------------------------
    def env(self, drives):
        lines = ["WENDEL_CODEPAGE=850", "WENDEL_CURRENT_DRIVE=C"]
        lines += [f"{k}={v}" for k, v in drives.items()]
        with open(self.rc, "w") as f:
            f.write("\n".join(lines) + "\n")
        m = []
        for k, v in drives.items():
            letter = k[-1].lower()
            if k.startswith("WENDEL_DRIVE_"):
                m.append(f'drive {letter}: file="{v}"')
        with open(self.mtoolsrc, "w") as f:
            f.write("mtools_skip_check=1\n" + "\n".join(m) + "\n")
        return f"WENDELRC={self.rc} WENDEL_CONSOLE=raw MTOOLSRC={self.mtoolsrc}"

    def peak_kib(self, cmd, prepare):
        sh(prepare)
        r = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", cmd], capture_output=True)
        if r.returncode != 0:
            sys.exit(f"failed: {cmd}\n{r.stderr.decode(errors='replace')}")
        for line in r.stderr.decode(errors="replace").splitlines():
            if "Maximum resident set size" in line:
                return int(line.split(":")[1])
        return 0

    def compare(self, number, title, ours, theirs, prepare, check_ours, check_theirs, floor=None,
                runs=None):
        if self.args.only and number not in self.args.only:
            return
        print(f"\n[{number}] {title}", flush=True)
        env = self.envstr
        cmds = [f"export {env}; {ours}", f"export {env}; {theirs}"]
        preps = [prepare[0], prepare[1]]
        if floor:
            preps.append(floor[0])
            cmds.append(floor[1])
        runs = min(runs or self.args.runs, self.args.runs)
        # A checked run of each side first: a fast wrong run cannot win, and
        # the fixtures are in memory before anything is timed.
        sh(preps[0]); sh(cmds[0], stdout=subprocess.DEVNULL); check_ours()
        sh(preps[1]); sh(cmds[1], stdout=subprocess.DEVNULL); check_theirs()
        # Rounds: every command once per round, the sides taking turns, so
        # that a drift of the machine weighs on both alike.
        times = [[] for _ in cmds]
        js = os.path.join(self.work, f"s{number}.json")
        for r in range(runs):
            order = list(range(len(cmds)))
            if r % 2:
                order = order[1::-1] + order[2:]
            hf = ["hyperfine", "--runs", "1", "--export-json", js, "--style", "none"]
            for i in order:
                hf += ["--prepare", preps[i], cmds[i]]
            subprocess.run(hf, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            res = json.load(open(js))["results"]
            for i, result in zip(order, res):
                times[i].extend(result["times"])
        med = [statistics.median(t) for t in times]
        mem_o = self.peak_kib(cmds[0], preps[0])
        mem_t = self.peak_kib(cmds[1], preps[1])
        row = {"n": number, "title": title, "ours": med[0], "mtools": med[1],
               "ratio": med[0] / med[1], "mem_ours": mem_o, "mem_mtools": mem_t,
               "times_ours": times[0], "times_mtools": times[1]}
        if floor:
            row["floor"] = med[2]
            row["floor_ratio"] = med[0] / med[2]
        self.rows.append(row)
        extra = f", floor {row['floor']:.3f} s, x{row['floor_ratio']:.2f} of floor" if floor else ""
        print(f"    wendel {med[0]:.3f} s, mtools {med[1]:.3f} s, ratio {row['ratio']:.3f}{extra}; "
              f"peak memory {mem_o / 1024:.1f} MiB vs {mem_t / 1024:.1f} MiB", flush=True)


def fsck(img):
    r = subprocess.run(f"fsck.fat -n {img}", shell=True, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"fsck.fat found damage in {img}:\n{r.stdout}{r.stderr}")


def digest_tree(img, where="::/"):
    """Names and contents of every file below where, read back with mtools."""
    tmp = tempfile.mkdtemp(dir=os.path.dirname(img))
    sh(f"MTOOLS_SKIP_CHECK=1 mcopy -s -n -Q -i {img} '{where}'* {tmp}/ 2>/dev/null || true")
    h = hashlib.sha256()
    count = 0
    for base, _, files in sorted(os.walk(tmp)):
        for f in sorted(files):
            p = os.path.join(base, f)
            h.update(os.path.relpath(p, tmp).lower().encode())
            h.update(open(p, "rb").read())
            count += 1
    shutil.rmtree(tmp)
    return count, h.hexdigest()


def fat32_file_offset(img, name11):
    """Byte offset of the first cluster of a file in the root of a FAT32 image."""
    import struct
    with open(img, "rb") as f:
        boot = f.read(512)
        bps, = struct.unpack_from("<H", boot, 11)
        spc = boot[13]
        reserved, = struct.unpack_from("<H", boot, 14)
        fats = boot[16]
        spf, = struct.unpack_from("<I", boot, 36)
        root, = struct.unpack_from("<I", boot, 44)
        data = reserved + fats * spf
        f.seek((data + (root - 2) * spc) * bps)
        directory = f.read(spc * bps)
    for at in range(0, len(directory), 32):
        e = directory[at:at + 32]
        if e[:11] == name11:
            hi, = struct.unpack_from("<H", e, 20)
            lo, = struct.unpack_from("<H", e, 26)
            return (data + ((hi << 16 | lo) - 2) * spc) * bps
    sys.exit(f"{name11!r} not in the root of {img}")


def fat32_used_region(img):
    """Offset and length of the data area that the clusters in use fill on a
    FAT32 image written front to back (as mcopy fills a new volume)."""
    import struct
    with open(img, "rb") as f:
        boot = f.read(512)
        bps, = struct.unpack_from("<H", boot, 11)
        spc = boot[13]
        reserved, = struct.unpack_from("<H", boot, 14)
        fats = boot[16]
        total, = struct.unpack_from("<I", boot, 32)
        spf, = struct.unpack_from("<I", boot, 36)
        fsinfo, = struct.unpack_from("<H", boot, 48)
        f.seek(fsinfo * bps)
        free, = struct.unpack_from("<I", f.read(512), 488)
    data = reserved + fats * spf
    clusters = (total - data) // spc
    return data * bps, (clusters - free) * spc * bps


def digest_host(path):
    h = hashlib.sha256()
    count = 0
    for base, _, files in sorted(os.walk(path)):
        for f in sorted(files):
            p = os.path.join(base, f)
            h.update(os.path.relpath(p, path).lower().encode())
            h.update(open(p, "rb").read())
            count += 1
    return count, h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", type=lambda s: [int(x) for x in s.split(",")], default=None)
    default_dir = "/dev/shm/wendel-bench" if os.path.isdir("/dev/shm") else os.path.join(tempfile.gettempdir(), "wendel-bench")
    ap.add_argument("--dir", default=default_dir)
    ap.add_argument("--fixtures-only", action="store_true",
                    help="make the fixtures and stop (for bench/same_results.py)")
    args = ap.parse_args()
    b = Bench(args)
    B = b.bin
    W = b.work

    print("Fixtures (cached in %s):" % b.fx, flush=True)
    tree = b.fixture("tree", lambda p: b.make_tree(p))
    tree_img = b.fixture("tree.img", lambda p: b.make_fat32(p, 600, tree))
    empty_img = b.fixture("empty.img", lambda p: b.make_fat32(p, 600))
    def random_file(p, mib, seed=2):
        rnd = random.Random(seed)
        with open(p, "wb") as f:
            for _ in range(mib):
                f.write(rnd.randbytes(1 << 20))
    big = b.fixture("big.bin", lambda p: random_file(p, 512))
    big_img = b.fixture("big.img", lambda p: (b.make_fat32(p, 1200), sh(f"MTOOLS_SKIP_CHECK=1 mcopy -i {p} {big} ::/GROSS.BIN")))
    big_empty = b.fixture("bigempty.img", lambda p: b.make_fat32(p, 1200))

    def many(p):
        os.makedirs(p)
        for d in range(100):
            dd = os.path.join(p, f"Verzeichnis Nummer {d:03d}")
            os.makedirs(dd)
            for i in range(99):
                with open(os.path.join(dd, f"Eintrag mit langem Namen {i:03d}.txt"), "wb") as f:
                    f.write(b"x" * (i * 10))
    many_dir = b.fixture("many", many)
    many_img = b.fixture("many.img", lambda p: b.make_fat32(p, 200, many_dir))

    def alike(p):
        os.makedirs(p)
        n = 1
        for d in range(10):
            dd = os.path.join(p, f"Ordner {d:02d}")
            os.makedirs(dd)
            for i in range(100):
                with open(os.path.join(dd, f"Bericht Nummer {n:04d}.txt"), "wb") as f:
                    f.write(b"Bericht %d\r\n" % n)
                n += 1
    alike_dir = b.fixture("alike", alike)
    alike_img = b.fixture("alike.img", lambda p: b.make_fat32(p, 100, alike_dir))
    alike_empty = b.fixture("alikeempty.img", lambda p: (b.make_fat32(p, 100), sh(f"MTOOLS_SKIP_CHECK=1 mmd -i {p} ::/ZIEL")))
    cd = b.fixture("tree.iso", lambda p: sh(f"xorriso -as mkisofs -quiet -J -o {p} {tree} 2>/dev/null"))
    if args.fixtures_only:
        return

    src, dst = os.path.join(W, "src.img"), os.path.join(W, "dst.img")
    cp = lambda a, c: f"cp --sparse=always {a} {src} && cp --sparse=always {c} {dst}"
    tree_digest = digest_host(tree)
    # The copy program polls the keyboard for an abort between entries: /b
    # switches that off, and no side reads a terminal.
    quiet = "</dev/null >/dev/null"

    def check_copy(img, expect, where="::/"):
        def f():
            fsck(img)
            got = digest_tree(img, where)
            if got != expect:
                sys.exit(f"wrong result in {img}: {got[0]} files, expected {expect[0]}")
        return f

    # 1. tree copy FAT32 -> FAT32
    b.envstr = b.env({"WENDEL_DRIVE_C": src, "WENDEL_DRIVE_D": dst})
    # The floor: the data area in use, read from the source image and
    # written to the same place of an empty one, in one stream.
    tree_at, tree_bytes = fat32_used_region(tree_img)
    floor_img = os.path.join(W, "floor.img")
    b.compare(1, "tree copy FAT32 -> FAT32 (2,000 files, 20 directories)",
              f"{B}/pelkon 'C:\\*' 'D:\\' /s /y /b {quiet} && sync -f {dst}",
              f"mcopy -s -Q c:/* d:/ {quiet} && sync -f {dst}",
              (cp(tree_img, empty_img), cp(tree_img, empty_img)),
              check_copy(dst, tree_digest), check_copy(dst, tree_digest),
              floor=(f"cp --sparse=always {tree_img} {src} && cp --sparse=always {empty_img} {floor_img}",
                     f"dd if={src} of={floor_img} bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes "
                     f"skip={tree_at} seek={tree_at} count={tree_bytes} conv=notrunc status=none && sync -f {floor_img}"))

    # 2. one 512 MiB file, with the dd floor: the same bytes, read from the
    # same place of the same source image (prepared alike), written to the
    # same place of an image file, synced.
    big_at = fat32_file_offset(big_img, b"GROSS   BIN")
    def check_big():
        fsck(dst)
        got = out(f"MTOOLS_SKIP_CHECK=1 mtype -i {dst} ::/GROSS.BIN | sha256sum")
        want = out(f"sha256sum < {big}")
        if got.split()[0] != want.split()[0]:
            sys.exit("512 MiB copy differs")
    b.compare(2, "one 512 MiB file FAT32 -> FAT32",
              f"{B}/pelkon 'C:\\GROSS.BIN' 'D:\\' /y /b {quiet} && sync -f {dst}",
              f"mcopy -Q c:/GROSS.BIN d:/ {quiet} && sync -f {dst}",
              (cp(big_img, big_empty), cp(big_img, big_empty)), check_big, check_big,
              floor=(f"cp --sparse=always {big_img} {src} && cp --sparse=always {big_empty} {floor_img}",
                     f"dd if={src} of={floor_img} bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes "
                     f"skip={big_at} seek={big_at} count={512 << 20} conv=notrunc status=none && sync -f {floor_img}"))

    # 3. recursive listing of about 10,000 entries (read only: no prepare copy needed)
    b.envstr = b.env({"WENDEL_DRIVE_C": many_img})
    env3 = b.envstr
    def check_sirvan():
        text = subprocess.run(f"{env3} {B}/sirvan 'C:\\' /s /a </dev/null", shell=True, check=True,
                              capture_output=True).stdout.decode("cp850")
        tail = " ".join(text.split()[-6:])
        if tail != "9900 Dateien 4851000 Bytes 300 Verzeichnisse" or text.count("\n") < 10200:
            sys.exit(f"listing incomplete: {tail}")
    def check_mdir():
        text = out(f"{env3} mdir -/ -a c:/ </dev/null")
        if "10200 files" not in text or "4 851 000 bytes" not in text:
            sys.exit("mdir listing incomplete")
    b.compare(3, "recursive listing of 10,000 entries",
              f"{B}/sirvan 'C:\\' /s /a {quiet}",
              f"mdir -/ -a c:/ {quiet}",
              ("true", "true"), check_sirvan, check_mdir)

    # 4. recursive delete of that tree, each run on a fresh copy; the delete
    # program asks before it takes "*" and reads the answer as a line, from a
    # file (a pipe from echo would time a second process that only our side
    # has).
    b.envstr = b.env({"WENDEL_DRIVE_C": src})
    answer = os.path.join(W, "answer.txt")
    with open(answer, "w") as f:
        f.write("J\n")
    def check_empty():
        fsck(src)
        listing = out(f"MTOOLS_SKIP_CHECK=1 mdir -a -i {src} ::/")
        if "No files" not in listing:
            sys.exit("delete left entries behind:\n" + listing)
    b.compare(4, "recursive delete of 10,000 entries",
              f"{B}/rasmet 'C:\\*' /s /a <{answer} >/dev/null && sync -f {src}",
              f"mdeltree c:/'Verzeichnis*' {quiet} && sync -f {src}",
              (f"cp --sparse=always {many_img} {src}", f"cp --sparse=always {many_img} {src}"),
              check_empty, check_empty)

    # 5. gathering 1,000 alike names into one directory
    b.envstr = b.env({"WENDEL_DRIVE_C": src, "WENDEL_DRIVE_D": dst})
    alike_digest = digest_host(alike_dir)
    def check_gather():
        fsck(dst)
        # Flattened: the names and contents of the source files without
        # their folders.
        tmp = tempfile.mkdtemp(dir=W)
        sh(f"MTOOLS_SKIP_CHECK=1 mcopy -n -Q -i {dst} '::/ZIEL/*' {tmp}/")
        flat = tempfile.mkdtemp(dir=W)
        for base, _, files in os.walk(alike_dir):
            for f in files:
                shutil.copy(os.path.join(base, f), flat)
        same = digest_host(tmp) == digest_host(flat) and len(os.listdir(tmp)) == 1000
        shutil.rmtree(tmp)
        shutil.rmtree(flat)
        if not same:
            sys.exit("gathering gave a wrong result")
    sources = " ".join(f"'c:/Ordner {d:02d}/*'" for d in range(10))
    b.compare(5, "gathering 1,000 alike names into one directory",
              f"{B}/pelkon 'C:\\*' 'D:\\ZIEL' /s /d /y /b {quiet} && sync -f {dst}",
              f"mcopy -Q {sources} d:/ZIEL/ {quiet} && sync -f {dst}",
              (cp(alike_img, alike_empty), cp(alike_img, alike_empty)), check_gather, check_gather,
              runs=3)

    # 6. Joliet CD -> FAT32
    b.envstr = b.env({"WENDEL_DRIVE_D": dst, "WENDEL_CDROM_E": cd})
    ext = os.path.join(W, "extract")
    b.compare(6, "Joliet CD of 2,000 files -> FAT32",
              f"{B}/pelkon 'E:\\*' 'D:\\' /s /y /b {quiet} && sync -f {dst}",
              f"rm -rf {ext} && xorriso -osirrox on -indev stdio:{cd} -extract / {ext} 2>/dev/null {quiet}"
              f" && mcopy -s -Q {ext}/* d:/ {quiet} && sync -f {dst}",
              (f"cp --sparse=always {empty_img} {dst}", f"cp --sparse=always {empty_img} {dst}"),
              check_copy(dst, tree_digest), check_copy(dst, tree_digest))

    # 7-9. Host folders as drives: the README's tree from a folder into an
    # image, from the image out to a folder, and a Joliet CD out to a
    # folder. The floor: cp -r of the same tree between two folders on the
    # same disk.
    out_dir, floor_dir = os.path.join(W, "out"), os.path.join(W, "floor")
    fresh_out = f"rm -rf {out_dir} && mkdir {out_dir}"
    cp_floor = (f"rm -rf {floor_dir}", f"cp -r {tree} {floor_dir}")

    def check_out():
        got = digest_host(out_dir)
        if got != tree_digest:
            sys.exit(f"wrong result in {out_dir}: {got[0]} files, expected {tree_digest[0]}")

    b.envstr = b.env({"WENDEL_FOLDER_H": tree, "WENDEL_DRIVE_D": dst})
    b.compare(7, "host folder of 2,000 files -> FAT32",
              f"{B}/pelkon 'H:\\*' 'D:\\' /s /y /b {quiet} && sync -f {dst}",
              f"mcopy -s -Q {tree}/* d:/ {quiet} && sync -f {dst}",
              (f"cp --sparse=always {empty_img} {dst}", f"cp --sparse=always {empty_img} {dst}"),
              check_copy(dst, tree_digest), check_copy(dst, tree_digest), floor=cp_floor)

    b.envstr = b.env({"WENDEL_DRIVE_C": tree_img, "WENDEL_FOLDER_H": out_dir})
    b.compare(8, "FAT32 of 2,000 files -> host folder",
              f"{B}/pelkon 'C:\\*' 'H:\\' /s /y /b {quiet}",
              f"mcopy -s -Q -m c:/* {out_dir}/ {quiet}",
              (fresh_out, fresh_out), check_out, check_out, floor=cp_floor)

    b.envstr = b.env({"WENDEL_CDROM_E": cd, "WENDEL_FOLDER_H": out_dir})
    b.compare(9, "Joliet CD of 2,000 files -> host folder",
              f"{B}/pelkon 'E:\\*' 'H:\\' /s /y /b {quiet}",
              f"xorriso -osirrox on -indev stdio:{cd} -extract / {out_dir} 2>/dev/null {quiet}",
              (fresh_out, f"rm -rf {out_dir}"), check_out, check_out, floor=cp_floor)

    # 10. Start-up and end alone: the C++ runtime linked in, the C library
    # shared (what a distribution wants) must not cost the short runs.
    b.envstr = b.env({})
    b.compare(10, "start-up: mevort --version vs minfo --version",
              f"{B}/mevort --version {quiet}", f"minfo --version {quiet}",
              ("true", "true"), lambda: None, lambda: None)

    today = datetime.date.today().isoformat()
    print(f"\nSummary ({today}; medians; ratio = wendel / mtools):")
    print(f"{'scenario':<52} {'wendel s':>9} {'mtools s':>9} {'ratio':>7} {'floor':>7} {'MiB ours':>9} {'MiB mtools':>10}")
    for r in b.rows:
        fl = f"{r['floor_ratio']:.2f}" if "floor" in r else "-"
        print(f"{r['title'][:52]:<52} {r['ours']:9.3f} {r['mtools']:9.3f} {r['ratio']:7.3f} {fl:>7} "
              f"{r['mem_ours'] / 1024:9.1f} {r['mem_mtools'] / 1024:10.1f}")
    json.dump({"date": today, "rows": b.rows}, open(os.path.join(b.dir, "results.json"), "w"), indent=1)


if __name__ == "__main__":
    main()
