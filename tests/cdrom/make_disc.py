#!/usr/bin/env python3
"""Writes a small ISO 9660 image from a JSON description, for discs that the
mastering tools will not make: files in several extents whose data is left
sparse, chosen recording dates, system use areas (Rock Ridge and damaged
SUSP entries), continuation areas in blocks of their own.

    make_disc.py description.json image.iso

The description:
  {"volume": "NAME", "root": {"entries": [ENTRY, ...], "su": HEX}}
  ENTRY, a file:  {"name": "A.TXT;1", "data": "text" | {"sparse": N} | {"pattern": N},
                   "sections": [N, N, ...], "section_gap": BLOCKS,
                   "section_order": [K, ...] (the order in which the sections'
                   data is laid out on the disc, e.g. [2, 0, 1]),
                   "section_at": [BLOCK | null, ...] (a section recorded at
                   that block, its data not written; null: laid out),
                   "date": [years since 1900, month, day, hour, minute, second],
                   "flags": N, "su": HEX}
  ENTRY, a directory: {"name": "SUB", "dir": true, "entries": [...], "su": HEX,
                   "dot_su": HEX, "dotdot_su": HEX}
  "blocks": {"NAME": HEX, ...} extra blocks placed after the directories;
  "@NAME@" in any HEX is replaced by that block's number (8 hex digits in
  both-endian form: 4 bytes little-endian then 4 bytes big-endian).
A pattern file's byte i is (i * 31 + i // 2048) & 0xFF.
"""
import json
import struct
import sys

B = 2048


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def pattern(n):
    return bytes(((i * 31 + i // B) & 0xFF) for i in range(n))


class Node:
    def __init__(self, desc, parent):
        self.desc = desc
        self.parent = parent
        self.is_dir = desc.get("dir", False) or parent is None
        self.children = [Node(e, self) for e in desc.get("entries", [])] if self.is_dir else []
        self.extent = 0
        self.size = 0
        self.sections = []  # (extent, length) of a file


def blocks_for(n):
    return (n + B - 1) // B


def record(extent, length, flags, ident, su, date):
    d = bytes(date) + b"\x00" if date else bytes([100, 1, 1, 0, 0, 0, 0])
    body = both32(extent) + both32(length) + d + bytes([flags, 0, 0]) + both16(1) + bytes([len(ident)]) + ident
    if len(ident) % 2 == 0:
        body += b"\x00"
    body += su
    n = len(body) + 2
    if n % 2:
        body += b"\x00"
        n += 1
    assert n < 256, "record too long"
    return bytes([n, 0]) + body


def hexbytes(text, blocks_at):
    if not text:
        return b""
    for name, at in blocks_at.items():
        text = text.replace("@" + name + "@", both32(at).hex())
    return bytes.fromhex(text.replace(" ", ""))


def dir_records(node, blocks_at):
    recs = []
    self_su = hexbytes(node.desc.get("dot_su", node.desc.get("su", "") if node.parent is None else ""), blocks_at)
    recs.append(record(node.extent, node.size, 2, b"\x00", self_su, None))
    parent = node.parent or node
    recs.append(record(parent.extent, parent.size, 2, b"\x01", hexbytes(node.desc.get("dotdot_su", ""), blocks_at), None))
    for c in node.children:
        ident = c.desc["name"].encode("latin-1")
        su = hexbytes(c.desc.get("su", ""), blocks_at)
        date = c.desc.get("date")
        flags = c.desc.get("flags", 0)
        if c.is_dir:
            recs.append(record(c.extent, c.size, flags | 2, ident, su, date))
        else:
            # Before the files are laid out (when the directories are sized)
            # each section stands as a record of its own all the same.
            sections = c.sections or [(0, 0)] * len(c.desc.get("sections", [0]))
            for k, (ext, length) in enumerate(sections):
                more = 0x80 if k + 1 < len(sections) else 0
                recs.append(record(ext, length, flags | more, ident, su, date))
    return recs


def pack(recs):
    out = b""
    for r in recs:
        if len(out) % B + len(r) > B:
            out += b"\x00" * (B - len(out) % B)
        out += r
    return out


def main():
    desc = json.load(open(sys.argv[1]))
    root = Node(desc["root"], None)
    dirs = []

    def collect(n):
        dirs.append(n)
        for c in n.children:
            if c.is_dir:
                collect(c)

    collect(root)
    # Directory sizes do not depend on extents: lay them out first.
    next_block = 20
    for d in dirs:
        d.size = len(pack(dir_records(d, {name: 0 for name in desc.get("blocks", {})}))) or B
        d.size = blocks_for(d.size) * B
        d.extent = next_block
        next_block += d.size // B
    blocks_at = {}
    for name in desc.get("blocks", {}):
        blocks_at[name] = next_block
        next_block += 1
    files = []

    def lay_files(n):
        nonlocal next_block
        for c in n.children:
            if c.is_dir:
                lay_files(c)
                continue
            data = c.desc.get("data", "")
            sizes = c.desc.get("sections")
            if sizes is None:
                total = data["sparse"] if isinstance(data, dict) and "sparse" in data else (
                    data["pattern"] if isinstance(data, dict) else len(data.encode("latin-1")))
                sizes = [total]
            gap = c.desc.get("section_gap", 0)
            order = c.desc.get("section_order", list(range(len(sizes))))
            at = c.desc.get("section_at", [None] * len(sizes))
            c.sections = [None] * len(sizes)
            for k in order:
                length = sizes[k]
                if at[k] is not None:
                    c.sections[k] = (at[k], length)
                    continue
                c.sections[k] = (next_block if length else 0, length)
                next_block += blocks_for(length) + gap
            c.placed = [a is None for a in at]
            files.append(c)

    lay_files(root)
    total_blocks = next_block
    out = open(sys.argv[2], "wb")
    out.truncate(total_blocks * B)

    def put(block, data):
        out.seek(block * B)
        out.write(data)

    # Path table (L form at block 18, M form at 19).
    numbers = {id(d): i + 1 for i, d in enumerate(dirs)}
    lt, mt = b"", b""
    for d in dirs:
        ident = b"\x00" if d.parent is None else d.desc["name"].encode("latin-1")
        parent_no = numbers[id(d.parent)] if d.parent else 1
        pad = b"\x00" if len(ident) % 2 else b""
        lt += bytes([len(ident), 0]) + struct.pack("<IH", d.extent, parent_no) + ident + pad
        mt += bytes([len(ident), 0]) + struct.pack(">IH", d.extent, parent_no) + ident + pad
    assert len(lt) <= B
    put(18, lt)
    put(19, mt)

    pvd = bytearray(B)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[8:40] = b" " * 32
    vol = desc.get("volume", "MADE").encode("latin-1")[:32]
    pvd[40:72] = vol + b" " * (32 - len(vol))
    pvd[80:88] = both32(total_blocks)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(B)
    pvd[132:140] = both32(len(lt))
    pvd[140:144] = struct.pack("<I", 18)
    pvd[148:152] = struct.pack(">I", 19)
    pvd[156:190] = record(root.extent, root.size, 2, b"\x00", b"", None)
    for a, b_ in ((190, 318), (318, 446), (446, 574), (574, 702), (702, 739), (739, 776), (776, 813)):
        pvd[a:b_] = b" " * (b_ - a)
    for a in (813, 830, 847, 864):
        pvd[a:a + 16] = b"0" * 16
    pvd[881] = 1
    put(16, bytes(pvd))
    term = bytearray(B)
    term[0] = 255
    term[1:6] = b"CD001"
    term[6] = 1
    put(17, bytes(term))

    for d in dirs:
        put(d.extent, pack(dir_records(d, blocks_at)))
    for name, text in desc.get("blocks", {}).items():
        put(blocks_at[name], hexbytes(text, blocks_at)[:B])
    for f in files:
        data = f.desc.get("data", "")
        if isinstance(data, dict) and "sparse" in data:
            continue
        content = pattern(data["pattern"]) if isinstance(data, dict) else data.encode("latin-1")
        at = 0
        for (ext, length), placed in zip(f.sections, f.placed):
            if length and placed:
                put(ext, content[at:at + length])
            at += length
    out.close()


if __name__ == "__main__":
    main()
