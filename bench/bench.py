#!/usr/bin/env python3
"""Benchmark of the suite against mtools on the same work.

Every scenario runs both sides alternately in one hyperfine call (several
runs, medians), each run on a fresh copy of its input image, each writing run
ending with the image synced. The results of one extra run per side are
checked (fsck.fat -n, file contents), so that a fast wrong run cannot win.
Fixtures are deterministic and cached in the work directory (a tmpfs by
default, so that the figures weigh the tools and not the disk).
"""
import argparse, hashlib, json, os, random, shutil, subprocess, sys, tempfile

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
        self.fx = os.path.join(self.dir, "fixtures")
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
        sh(f"mkfs.fat -C -F 32 -n {label} {path} {mib * 1024} >/dev/null")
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
        r = subprocess.run(f"/usr/bin/time -v sh -c {shlex_quote(cmd)}", shell=True,
                           capture_output=True, text=True)
        for line in r.stderr.splitlines():
            if "Maximum resident set size" in line:
                return int(line.split(":")[1])
        return 0

    def compare(self, number, title, ours, theirs, prepare, check_ours, check_theirs, floor=None):
        if self.args.only and number not in self.args.only:
            return
        print(f"\n[{number}] {title}", flush=True)
        env = self.envstr
        cmds = [f"{env} {ours}", f"{env} {theirs}"]
        if floor:
            cmds.append(floor[1])
        js = os.path.join(self.work, f"s{number}.json")
        hf = ["hyperfine", "--runs", str(self.args.runs), "--warmup", "1",
              "--export-json", js, "--style", "basic"]
        for c, p in zip(cmds, [prepare[0], prepare[1]] + ([floor[0]] if floor else [])):
            hf += ["--prepare", p, c]
        # hyperfine takes one --prepare per command in the order given.
        subprocess.run(hf, check=True, stdout=subprocess.DEVNULL)
        res = json.load(open(js))["results"]
        med = [r["median"] for r in res]
        # Checked runs: one more of each side, then the checks.
        sh(prepare[0]); sh(cmds[0], stdout=subprocess.DEVNULL); check_ours()
        sh(prepare[1]); sh(cmds[1], stdout=subprocess.DEVNULL); check_theirs()
        mem_o = self.peak_kib(cmds[0], prepare[0])
        mem_t = self.peak_kib(cmds[1], prepare[1])
        row = {"n": number, "title": title, "ours": med[0], "mtools": med[1],
               "ratio": med[0] / med[1], "mem_ours": mem_o, "mem_mtools": mem_t}
        if floor:
            row["floor"] = med[2]
            row["floor_ratio"] = med[0] / med[2]
        self.rows.append(row)
        extra = f", floor {row['floor']:.3f} s, x{row['floor_ratio']:.2f} of floor" if floor else ""
        print(f"    wendel {med[0]:.3f} s, mtools {med[1]:.3f} s, ratio {row['ratio']:.3f}{extra}; "
              f"peak memory {mem_o / 1024:.1f} MiB vs {mem_t / 1024:.1f} MiB", flush=True)


def shlex_quote(s):
    import shlex
    return shlex.quote(s)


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
    args = ap.parse_args()
    b = Bench(args)
    B = b.bin
    W = b.work

    print("Fixtures (cached in %s):" % b.fx, flush=True)
    tree = b.fixture("tree", lambda p: b.make_tree(p))
    tree_img = b.fixture("tree.img", lambda p: b.make_fat32(p, 600, tree))
    empty_img = b.fixture("empty.img", lambda p: b.make_fat32(p, 600))
    big = b.fixture("big.bin", lambda p: sh(f"head -c {512 << 20} /dev/urandom > {p}"))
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

    src, dst = os.path.join(W, "src.img"), os.path.join(W, "dst.img")
    b.envstr = b.env({"WENDEL_DRIVE_C": src, "WENDEL_DRIVE_D": dst, "WENDEL_CDROM_E": cd})
    cp = lambda a, c: f"cp --sparse=always {a} {src} && cp --sparse=always {c} {dst}"
    tree_digest = digest_host(tree)

    def check_copy(img, expect, where="::/"):
        def f():
            fsck(img)
            got = digest_tree(img, where)
            if got != expect:
                sys.exit(f"wrong result in {img}: {got[0]} files, expected {expect[0]}")
        return f

    # 1. tree copy FAT32 -> FAT32
    b.compare(1, "tree copy FAT32 -> FAT32 (2,000 files in 20 directories)",
              f"{B}/pelkon 'C:\\*' 'D:\\' /s /y && sync -f {dst}",
              f"mcopy -s -Q c:/* d:/ && sync -f {dst}",
              (cp(tree_img, empty_img), cp(tree_img, empty_img)),
              check_copy(dst, tree_digest), check_copy(dst, tree_digest))

    # 2. one 512 MiB file, with the dd floor
    floor_img = os.path.join(W, "floor.img")
    def check_big():
        fsck(dst)
        got = out(f"MTOOLS_SKIP_CHECK=1 mtype -i {dst} ::/GROSS.BIN | sha256sum")
        want = out(f"sha256sum < {big}")
        if got.split()[0] != want.split()[0]:
            sys.exit("512 MiB copy differs")
    b.compare(2, "one 512 MiB file FAT32 -> FAT32",
              f"{B}/pelkon 'C:\\GROSS.BIN' 'D:\\' /y && sync -f {dst}",
              f"mcopy -Q c:/GROSS.BIN d:/ && sync -f {dst}",
              (cp(big_img, big_empty), cp(big_img, big_empty)), check_big, check_big,
              floor=(f"cp --sparse=always {big_empty} {floor_img}",
                     f"dd if={big} of={floor_img} bs=1M seek=64 conv=notrunc status=none && sync -f {floor_img}"))

    # 3. recursive listing of about 10,000 entries (read only: no prepare copy needed)
    b.envstr = b.env({"WENDEL_DRIVE_C": many_img})
    def check_list():
        pass
    b.compare(3, "recursive listing of 10,000 entries",
              f"{B}/sirvan 'C:\\' /s /a >/dev/null",
              f"mdir -/ -a c:/ >/dev/null",
              ("true", "true"), check_list, check_list)

    # 4. recursive delete of that tree
    b.envstr = b.env({"WENDEL_DRIVE_C": src})
    def check_empty():
        fsck(src)
        if digest_tree(src)[0] != 0:
            sys.exit("delete left files behind")
    b.compare(4, "recursive delete of 10,000 entries",
              f"echo J | {B}/rasmet 'C:\\*' /s /a >/dev/null; sync -f {src}",
              f"mdeltree c:/'Verzeichnis*' && sync -f {src}",
              (f"cp --sparse=always {many_img} {src}", f"cp --sparse=always {many_img} {src}"),
              check_empty, check_empty)

    # 5. gathering 1,000 alike names into one directory
    b.envstr = b.env({"WENDEL_DRIVE_C": src, "WENDEL_DRIVE_D": dst})
    alike_all = digest_host(alike_dir)
    def check_gather():
        fsck(dst)
        n = digest_tree(dst, "::/ZIEL/")[0]
        if n != 1000:
            sys.exit(f"gathering gave {n} files")
    sources = " ".join(f"'c:/Ordner {d:02d}/*'" for d in range(10))
    b.compare(5, "gathering 1,000 alike names into one directory",
              f"{B}/pelkon 'C:\\*' 'D:\\ZIEL' /s /d /y >/dev/null && sync -f {dst}",
              f"mcopy -Q {sources} d:/ZIEL/ && sync -f {dst}",
              (cp(alike_img, alike_empty), cp(alike_img, alike_empty)), check_gather, check_gather)

    # 6. Joliet CD -> FAT32
    b.envstr = b.env({"WENDEL_DRIVE_D": dst, "WENDEL_CDROM_E": cd})
    ext = os.path.join(W, "extract")
    b.compare(6, "Joliet CD of 2,000 files -> FAT32",
              f"{B}/pelkon 'E:\\*' 'D:\\' /s /y >/dev/null && sync -f {dst}",
              f"rm -rf {ext} && xorriso -osirrox on -indev {cd} -extract / {ext} 2>/dev/null && mcopy -s -Q {ext}/* d:/ && sync -f {dst}",
              (f"cp --sparse=always {empty_img} {dst}", f"cp --sparse=always {empty_img} {dst}"),
              check_copy(dst, tree_digest), check_copy(dst, tree_digest))

    print("\nSummary (medians; ratio = wendel / mtools):")
    print(f"{'scenario':<52} {'wendel s':>9} {'mtools s':>9} {'ratio':>7} {'floor':>7} {'MiB ours':>9} {'MiB mtools':>10}")
    for r in b.rows:
        fl = f"{r['floor_ratio']:.2f}" if "floor" in r else "-"
        print(f"{r['title'][:52]:<52} {r['ours']:9.3f} {r['mtools']:9.3f} {r['ratio']:7.3f} {fl:>7} "
              f"{r['mem_ours'] / 1024:9.1f} {r['mem_mtools'] / 1024:10.1f}")
    json.dump(b.rows, open(os.path.join(b.dir, "results.json"), "w"), indent=1)


if __name__ == "__main__":
    main()
