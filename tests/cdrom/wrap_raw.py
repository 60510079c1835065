#!/usr/bin/env python3
"""Wraps the 2048-byte blocks of an ISO image into raw CD sectors, as a
drive reading a data track whole gives them:

    wrap_raw.py FORM image.iso out.bin [--start LBA] [--form2 N,M-K,...]

FORM is mode1 (2352 bytes: sync, header, user data at 16), mode2 (2352
bytes, CD-ROM XA: sync, header, subheader, user data at 24) or mode2-2336
(the same without sync and header). Sectors listed with --form2 get an XA
Form 2 subheader (a sector of no file system block). The header holds the
sector's address (LBA + 150 as minute, second, frame in BCD); the error
detection and correction bytes are left zero.
"""
import sys


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def ranges(text):
    out = set()
    for part in filter(None, text.split(",")):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def main():
    form, src, dst = sys.argv[1:4]
    start, form2 = 0, set()
    args = sys.argv[4:]
    while args:
        if args[0] == "--start":
            start = int(args[1])
        elif args[0] == "--form2":
            form2 = ranges(args[1])
        args = args[2:]
    data = open(src, "rb").read()
    with open(dst, "wb") as out:
        for n in range(len(data) // 2048):
            block = data[n * 2048:(n + 1) * 2048]
            frames = start + n + 150
            header = bytes([bcd(frames // 4500), bcd(frames // 75 % 60), bcd(frames % 75)])
            sync = b"\x00" + b"\xff" * 10 + b"\x00"
            submode = 0x20 if n in form2 else 0x08
            sub = bytes([0, 0, submode, 0]) * 2
            if form == "mode1":
                out.write(sync + header + b"\x01" + block + b"\x00" * 288)
            elif form == "mode2":
                out.write(sync + header + b"\x02" + sub + block + b"\x00" * 280)
            elif form == "mode2-2336":
                out.write(sub + block + b"\x00" * 280)
            else:
                raise SystemExit("unknown form " + form)


if __name__ == "__main__":
    main()
