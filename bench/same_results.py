#!/usr/bin/env python3
"""Runs the benchmark's scenarios with two builds of the programs and
compares what they leave: standard output, exit code and the target image,
byte for byte (the clock is fixed, so that time stamps agree). A faster build
must leave exactly what the reference build leaves.

    bench/same_results.py --ref /path/to/reference/bin --new build-bench/bin
        [--dir /dev/shm/wendel-bench] [--only 1,5]

The fixtures are those of bench.py (run it once first).
"""
import argparse, filecmp, os, shutil, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def run(bin_dir, work, drives, command, stdin=b""):
    rc = os.path.join(work, "wendelrc")
    with open(rc, "w") as f:
        f.write("WENDEL_CODEPAGE=850\nWENDEL_CURRENT_DRIVE=C\nWENDEL_NOW=2026-12-22 12:00:00\n")
        for k, v in drives.items():
            f.write(f"{k}={v}\n")
    env = dict(os.environ, WENDELRC=rc, WENDEL_CONSOLE="raw")
    r = subprocess.run([os.path.join(bin_dir, command[0])] + command[1:], input=stdin,
                       capture_output=True, env=env)
    return r.returncode, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--dir", default="/dev/shm/wendel-bench")
    ap.add_argument("--only", type=lambda s: [int(x) for x in s.split(",")], default=None)
    args = ap.parse_args()
    fx = os.path.join(args.dir, f"fixtures-v{bench.FIXTURE_VERSION}")
    work = os.path.join(args.dir, "same")
    os.makedirs(work, exist_ok=True)
    f = lambda name: os.path.join(fx, name)
    src, dst = os.path.join(work, "src.img"), os.path.join(work, "dst.img")
    cases = [
        (1, "tree copy", {"C": f("tree.img"), "D": f("empty.img")}, ["pelkon", "C:\\*", "D:\\", "/s", "/y", "/b"], b"", "D"),
        (2, "big file", {"C": f("big.img"), "D": f("bigempty.img")}, ["pelkon", "C:\\GROSS.BIN", "D:\\", "/y", "/b"], b"", "D"),
        (3, "listing", {"C": f("many.img")}, ["sirvan", "C:\\", "/s", "/a"], b"", None),
        (4, "delete", {"C": f("many.img")}, ["rasmet", "C:\\*", "/s", "/a"], b"J\n", "C"),
        (5, "gathering", {"C": f("alike.img"), "D": f("alikeempty.img")}, ["pelkon", "C:\\*", "D:\\ZIEL", "/s", "/d", "/y", "/b"], b"", "D"),
        (6, "CD copy", {"E": f("tree.iso"), "D": f("empty.img")}, ["pelkon", "E:\\*", "D:\\", "/s", "/y", "/b"], b"", "D"),
    ]
    failed = False
    for number, title, images, command, stdin, changed in cases:
        if args.only and number not in args.only:
            continue
        results = []
        for side in (args.ref, args.new):
            drives = {}
            for letter, image in images.items():
                if letter == "E":
                    drives["WENDEL_CDROM_E"] = image
                    continue
                copy = src if letter == "C" else dst
                shutil.copyfile(image, copy)
                drives[f"WENDEL_DRIVE_{letter}"] = copy
            code, out = run(side, work, drives, command, stdin)
            keep = None
            if changed:
                keep = os.path.join(work, f"result-{len(results)}.img")
                shutil.move(src if changed == "C" else dst, keep)
            results.append((code, out, keep))
        (c0, o0, i0), (c1, o1, i1) = results
        same = c0 == c1 and o0 == o1 and (i0 is None or filecmp.cmp(i0, i1, shallow=False))
        print(f"[{number}] {title}: {'same' if same else 'DIFFERENT'}"
              + ("" if same else f" (exit {c0}/{c1}, output {'same' if o0 == o1 else 'differs'})"))
        failed |= not same
        for _, _, image in results:
            if image:
                os.remove(image)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
