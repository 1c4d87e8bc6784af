#!/usr/bin/env python3
"""Generates velmor/VClasses/Base/Text/VSaslPrepTables.h: the Unicode 3.2 data that SASLprep (RFC
4013) needs, as stringprep (RFC 3454) fixes it to Unicode 3.2.

Run once from the repository root: python3 scripts/gen_saslprep_tables.py
The output is committed; the build never runs this script.

From the Unicode Character Database 3.2.0 (Python's unicodedata.ucd_3_2_0): each code point's
decomposition mapping (canonical or compatibility), its canonical combining class, the canonical
pairs that compose (a pair composes when its primary composite is not excluded, which is when NFC
of the pair gives it back), and the bidirectional classes of RFC 3454 tables D.1 (R, AL) and D.2
(L). The fixed lists of tables B.1, C.1.2 and C.2 to C.9 are written below from RFC 3454 appendices
B and C; every table is checked against Python's stringprep tables over all code points before the
header is written.
"""
import stringprep
import sys
import unicodedata

OUT = "velmor/VClasses/Base/Text/VSaslPrepTables.h"
U = unicodedata.ucd_3_2_0
assert U.unidata_version == "3.2.0"
ALL = range(0x110000)
SURROGATES = range(0xD800, 0xE000)

# RFC 3454 appendix B.1: commonly mapped to nothing.
B1 = [(0x00AD, 0x00AD), (0x034F, 0x034F), (0x1806, 0x1806), (0x180B, 0x180D), (0x200B, 0x200D),
      (0x2060, 0x2060), (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF)]
# C.1.2: non-ASCII space characters (SASLprep maps them to U+0020 and prohibits them after).
C12 = [(0x00A0, 0x00A0), (0x1680, 0x1680), (0x2000, 0x200B), (0x202F, 0x202F), (0x205F, 0x205F),
       (0x3000, 0x3000)]
# C.2.1 and C.2.2: control characters; C.3: private use; C.4: non-characters; C.5: surrogates;
# C.6: inappropriate for plain text; C.7: for canonical representation; C.8: change display
# properties or are deprecated; C.9: tagging characters.
PROHIBITED = [
    (0x0000, 0x001F), (0x007F, 0x007F),
    (0x0080, 0x009F), (0x06DD, 0x06DD), (0x070F, 0x070F), (0x180E, 0x180E), (0x200C, 0x200D),
    (0x2028, 0x2029), (0x2060, 0x2063), (0x206A, 0x206F), (0xFEFF, 0xFEFF), (0xFFF9, 0xFFFC),
    (0x1D173, 0x1D17A),
    (0xE000, 0xF8FF), (0xF0000, 0xFFFFD), (0x100000, 0x10FFFD),
    (0xFDD0, 0xFDEF)] + [(plane * 0x10000 + 0xFFFE, plane * 0x10000 + 0xFFFF) for plane in range(17)] + [
    (0xD800, 0xDFFF),
    (0xFFF9, 0xFFFD),
    (0x2FF0, 0x2FFB),
    (0x0340, 0x0341), (0x200E, 0x200F), (0x202A, 0x202E), (0x206A, 0x206F),
    (0xE0001, 0xE0001), (0xE0020, 0xE007F),
] + C12


def merged(ranges):
    out = []
    for lo, hi in sorted(ranges):
        if out and lo <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], hi))
        else:
            out.append((lo, hi))
    return out


def inside(ranges, cp):
    return any(lo <= cp <= hi for lo, hi in ranges)


def runs(predicate):
    out = []
    for cp in ALL:
        if predicate(cp):
            if out and out[-1][1] == cp - 1:
                out[-1] = (out[-1][0], cp)
            else:
                out.append((cp, cp))
    return out


def check():
    """Every fixed list against Python's stringprep tables, over all code points."""
    prohibited_checks = [stringprep.in_table_c12, stringprep.in_table_c21_c22, stringprep.in_table_c3,
                         stringprep.in_table_c4, stringprep.in_table_c5, stringprep.in_table_c6,
                         stringprep.in_table_c7, stringprep.in_table_c8, stringprep.in_table_c9]
    b1 = merged(B1)
    c12 = merged(C12)
    prohibited = merged(PROHIBITED)
    for cp in ALL:
        ch = chr(cp)
        assert inside(b1, cp) == stringprep.in_table_b1(ch), hex(cp)
        assert inside(c12, cp) == stringprep.in_table_c12(ch), hex(cp)
        assert inside(prohibited, cp) == any(f(ch) for f in prohibited_checks), hex(cp)
        if cp not in SURROGATES:
            assert (U.bidirectional(ch) in ("R", "AL")) == stringprep.in_table_d1(ch), hex(cp)
            assert (U.bidirectional(ch) == "L") == stringprep.in_table_d2(ch), hex(cp)


def main():
    check()
    decompositions = []  # (cp, compat, [code points])
    for cp in ALL:
        if cp in SURROGATES:
            continue
        d = U.decomposition(chr(cp))
        if not d:
            continue
        parts = d.split()
        compat = parts[0].startswith("<")
        if compat:
            parts = parts[1:]
        decompositions.append((cp, compat, [int(p, 16) for p in parts]))
    # Python's decomposition() answers a few CJK compatibility characters with the mappings of
    # Corrigendum 4, which came after Unicode 3.2; its normalize() keeps 3.2's. The table takes the
    # mapping normalize() applies, and the full expansion of every code point is checked against it.
    table = {cp: (compat, parts) for cp, compat, parts in decompositions}

    def expand(cp, canonical_only=False):
        if cp not in table or (canonical_only and table[cp][0]):
            return [cp]
        return [x for part in table[cp][1] for x in expand(part, canonical_only)]

    for i, (cp, compat, parts) in enumerate(decompositions):
        nfd = [ord(c) for c in U.normalize("NFD", chr(cp))]
        if not compat and expand(cp, True) != nfd:
            decompositions[i] = (cp, compat, nfd)
            table[cp] = (compat, nfd)
            print("U+%X: the Unicode 3.2 mapping %s" % (cp, " ".join("%X" % x for x in nfd)), file=sys.stderr)
    for cp in ALL:
        if cp in SURROGATES or (0xAC00 <= cp <= 0xD7A3):
            continue
        assert expand(cp) == [ord(c) for c in U.normalize("NFKD", chr(cp))], hex(cp)
    combining = []  # (first, last, class)
    for cp in ALL:
        if cp in SURROGATES:
            continue
        c = U.combining(chr(cp))
        if c == 0:
            continue
        if combining and combining[-1][1] == cp - 1 and combining[-1][2] == c:
            combining[-1] = (combining[-1][0], cp, c)
        else:
            combining.append((cp, cp, c))
    compositions = []  # (first, second, composite)
    for cp, compat, parts in decompositions:
        if compat or len(parts) != 2:
            continue
        if U.normalize("NFC", chr(parts[0]) + chr(parts[1])) == chr(cp):
            compositions.append((parts[0], parts[1], cp))
    compositions.sort()
    d1 = runs(lambda cp: cp not in SURROGATES and U.bidirectional(chr(cp)) in ("R", "AL"))
    d2 = runs(lambda cp: cp not in SURROGATES and U.bidirectional(chr(cp)) == "L")

    pool = []
    lines = []
    w = lines.append
    w("// Generated by scripts/gen_saslprep_tables.py from the Unicode Character Database 3.2.0 and the")
    w("// tables of RFC 3454 (stringprep); do not edit.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace vsaslprep {")
    w("")
    w("struct Range {")
    w("    uint32_t first, last;")
    w("};")
    w("")

    def items(entries, per_row):
        """Writes the entries (text of each, comma included), per_row a line."""
        for k in range(0, len(entries), per_row):
            w("    " + " ".join(entries[k:k + per_row]))
        w("};")
        w("")

    def range_table(name, comment, ranges):
        w("// " + comment)
        w("inline constexpr Range %s[] = {" % name)
        items(["{0x%X, 0x%X}," % r for r in ranges], 6)

    range_table("kMappedToNothing", "RFC 3454 B.1: mapped to nothing.", merged(B1))
    range_table("kNonAsciiSpace", "RFC 3454 C.1.2: non-ASCII spaces, mapped to U+0020.", merged(C12))
    range_table("kProhibited", "RFC 3454 C.1.2, C.2.1, C.2.2 and C.3 to C.9: prohibited output (RFC 4013 section 2.3).",
                merged(PROHIBITED))
    range_table("kRandAL", "RFC 3454 D.1: bidirectional class R or AL.", d1)
    range_table("kLeftToRight", "RFC 3454 D.2: bidirectional class L.", d2)

    w("// Canonical combining classes other than 0: first, last, class.")
    w("struct ClassRange {")
    w("    uint32_t first, last;")
    w("    uint8_t combiningClass;")
    w("};")
    w("inline constexpr ClassRange kCombiningClasses[] = {")
    items(["{0x%X, 0x%X, %d}," % c for c in combining], 5)
    w("// Decomposition mappings (one level; applied again to their result): the code point, where its")
    w("// mapping starts in kDecompositionData, its length, and whether it is a compatibility mapping.")
    w("struct Decomposition {")
    w("    uint32_t codePoint;")
    w("    uint16_t start;")
    w("    uint8_t length;")
    w("    uint8_t compatibility;")
    w("};")
    w("inline constexpr Decomposition kDecompositions[] = {")
    rows = []
    for cp, compat, parts in decompositions:
        rows.append("{0x%X, %d, %d, %d}," % (cp, len(pool), len(parts), 1 if compat else 0))
        pool.extend(parts)
    assert len(pool) < 65536 and max(len(p) for _, _, p in decompositions) < 256
    items(rows, 5)
    w("inline constexpr uint32_t kDecompositionData[] = {")
    items(["0x%X," % v for v in pool], 10)
    w("// Canonical pairs that compose (primary composites), sorted by first, then second.")
    w("struct Composition {")
    w("    uint32_t first, second, composite;")
    w("};")
    w("inline constexpr Composition kCompositions[] = {")
    items(["{0x%X, 0x%X, 0x%X}," % c for c in compositions], 4)
    w("}  // namespace vsaslprep")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("%s: %d decompositions, %d compositions, %d class ranges" %
          (OUT, len(decompositions), len(compositions), len(combining)), file=sys.stderr)


if __name__ == "__main__":
    main()
