#!/usr/bin/env python3
# Writes lib/volume/case_folding.cpp to standard output: the simple case
# folding of every UCS-2 character, taken from the Unicode data of the
# Python that runs it (casefold where it gives one character, else lower).
import sys, unicodedata
def fold(c):
    ch = chr(c)
    m = ch.casefold()
    if len(m) == 1 and m != ch: return ord(m)
    l = ch.lower()
    if len(l) == 1 and l != ch: return ord(l)
    return None
pairs = []
for c in range(0x10000):
    if 0xD800 <= c <= 0xDFFF: continue
    f = fold(c)
    if f is not None and f <= 0xFFFF: pairs.append((c, f - c))
# runs: same delta, stride 1 or 2
runs = []
i = 0
while i < len(pairs):
    c, d = pairs[i]
    best = (c, c, d, 1); j = i
    for stride in (1, 2):
        k = i
        while k + 1 < len(pairs) and pairs[k+1][0] == pairs[k][0] + stride and pairs[k+1][1] == d: k += 1
        if pairs[k][0] > best[1]: best = (c, pairs[k][0], d, stride); j = k
    runs.append(best); i = j + 1
for a, b in zip(runs, runs[1:]):
    assert b[0] > a[1], "runs overlap"
out = []
out.append("// Unicode simple case folding of the UCS-2 range, as runs of characters")
out.append("// that fold by one offset (every character of the run, or every second).")
out.append("// Made by tools/make_case_folding.py from the Unicode %s data." % unicodedata.unidata_version)
out.append("// clang-format off")
out.append("#include <cstddef>\n")
out.append("#include \"volume/codepage.h\"\n")
out.append("namespace {\n")
out.append("struct FoldRun {\n    uint16_t first;\n    uint16_t last;\n    int32_t offset;\n    uint8_t stride;\n};\n")
out.append("constexpr FoldRun fold_runs[] = {")
for a, b, d, s in runs:
    out.append("    {0x%04X, 0x%04X, %d, %d}," % (a, b, d, s))
out.append("};\n\n}  // namespace\n")
out.append("""uint16_t fold_ucs2_case(uint16_t c) {
    // Runs are sorted and do not overlap: a binary search for the last run
    // that begins at or before c.
    size_t low = 0, high = sizeof fold_runs / sizeof fold_runs[0];
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (fold_runs[middle].first <= c) low = middle + 1; else high = middle;
    }
    if (low == 0) return c;
    const FoldRun& run = fold_runs[low - 1];
    if (c > run.last || (c - run.first) % run.stride != 0) return c;
    return static_cast<uint16_t>(c + run.offset);
}""")
print("\n".join(out))
