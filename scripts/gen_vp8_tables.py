#!/usr/bin/env python3
"""Writes the VP8 key-frame decoder's constant tables as a C++ header, read from the text of
RFC 6386 (staged in ../shared/rfc/rfc6386.txt).

Every table is taken from the RFC's code blocks by name: the mode trees (sections 8.1, 10, 11.2,
11.4), the key-frame mode probabilities (sections 11.2, 11.4, 11.5), the token tree, extra-bits
probabilities, coefficient bands, update probabilities and default coefficient probabilities
(section 13), and the DC and AC quantiser tables (section 14.1). Tree leaves name the RFC's enum
members; they are resolved through the enums of sections 11.2, 11.3 and 13.2. Page headers and
footers of the text are removed before a block is read. The zig-zag scan order (section 13, named
but not tabulated there) is the usual diagonal 4x4 scan and is computed here. Every table is
checked against its declared dimensions.

The output is committed, so the build never runs this script; the SHA-256 it prints (over every
generated value as one byte, two's complement for the negative tree leaves, in output order) is
the one the tests pin.

Usage: scripts/gen_vp8_tables.py [rfc6386.txt] [output folder]
"""
import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RFC = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "shared", "rfc", "rfc6386.txt")
OUT_DIR = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "velmor", "VClasses", "File", "Image")


def fail(message):
    sys.exit("gen_vp8_tables: " + message)


def clean_text(path):
    """The RFC text without page footers/headers, form feeds and C comments."""
    lines = []
    for line in open(path, encoding="utf-8").read().split("\n"):
        line = line.replace("\f", "")
        if re.match(r"^Bankoski, et al\.\s", line) or re.match(r"^RFC 6386\s", line):
            continue
        lines.append(line)
    text = "\n".join(lines)
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def enum_members(text, typedef_name):
    """The members of `typedef enum { ... } typedef_name;` with their values."""
    m = re.search(r"typedef enum\s*\{([^}]*)\}\s*" + typedef_name + r"\s*;", text)
    if not m:
        fail("enum %s not found" % typedef_name)
    values, next_value = {}, 0
    for item in m.group(1).split(","):
        item = item.strip()
        if not item:
            continue
        name, _, expr = item.partition("=")
        name = name.strip()
        if expr.strip():
            next_value = values[expr.strip()]
        values[name] = next_value
        next_value += 1
    return values


def initializer(text, declaration, nth=0):
    """The brace initializer following the nth match of the declaration pattern."""
    matches = list(re.finditer(declaration + r"\s*=\s*\{", text))
    if len(matches) <= nth:
        fail("table %s not found" % declaration)
    start = matches[nth].end() - 1
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    fail("table %s is not closed" % declaration)


def nested(body, symbols):
    """Parses a brace initializer into nested lists of integers (symbols resolved, '-NAME' negated)."""
    tokens = re.findall(r"[{}]|-?\s*[A-Za-z_][A-Za-z_0-9]*|-?\d+", body)
    pos = 0

    def parse():
        nonlocal pos
        if tokens[pos] != "{":
            fail("expected '{'")
        pos += 1
        items = []
        while tokens[pos] != "}":
            if tokens[pos] == "{":
                items.append(parse())
                continue
            token = tokens[pos].replace(" ", "")
            negative = token.startswith("-")
            name = token.lstrip("-")
            if name.isdigit():
                value = int(name)
            elif name in symbols:
                value = symbols[name]
            else:
                fail("unknown name %s" % name)
            items.append(-value if negative else value)
            pos += 1
        pos += 1
        return items

    return parse()


def shape_of(value):
    if not isinstance(value, list):
        return []
    inner = [shape_of(v) for v in value]
    if any(s != inner[0] for s in inner):
        fail("ragged table")
    return [len(value)] + inner[0]


def flatten(value):
    if isinstance(value, list):
        for v in value:
            yield from flatten(v)
    else:
        yield value


def zigzag4():
    """The diagonal scan of a 4x4 block: anti-diagonals in turn, alternating direction."""
    order = []
    for s in range(7):
        cells = [(r, s - r) for r in range(4) if 0 <= s - r < 4]
        if s % 2 == 0:
            cells.reverse()  # even diagonals run from bottom-left up to top-right
        order += [r * 4 + c for r, c in cells]
    return order


def format_value(value, indent):
    if not isinstance(value, list):
        return str(value)
    if not isinstance(value[0], list):
        return "{" + ", ".join(str(v) for v in value) + "}"
    pad = " " * (indent + 1)
    return "{" + (",\n" + pad).join(format_value(v, indent + 1) for v in value) + "}"


def main():
    text = clean_text(RFC)
    symbols = {}
    symbols.update(enum_members(text, "intra_mbmode"))
    symbols.update(enum_members(text, "intra_bmode"))
    symbols.update(enum_members(text, "dct_token"))
    if symbols.get("B_PRED") != 4 or symbols.get("B_HU_PRED") != 9 or symbols.get("dct_eob") != 11:
        fail("unexpected enum values")

    # (C++ name, element type, RFC declaration pattern, occurrence, declared dimensions)
    tables = [
        ("kVp8SegmentTree", "int8_t", r"const tree_index mb_segment_tree \[2 \* \(4-1\)\]", 0, [6]),
        ("kVp8KeyFrameYModeTree", "int8_t", r"const tree_index kf_ymode_tree \[2 \* \(num_ymodes - 1\)\]", 0, [8]),
        ("kVp8UvModeTree", "int8_t", r"const tree_index uv_mode_tree \[2 \* \(num_uv_modes - 1\)\]", 0, [6]),
        ("kVp8SubblockModeTree", "int8_t",
         r"const tree_index bmode_tree \[2 \* \(num_intra_bmodes - 1\)\]", 0, [18]),
        ("kVp8CoefficientTree", "int8_t",
         r"const tree_index coeff_tree \[2 \* \(num_dct_tokens - 1\)\]", 0, [22]),
        ("kVp8KeyFrameYModeProbs", "uint8_t", r"const Prob kf_ymode_prob \[num_ymodes - 1\]", 0, [4]),
        ("kVp8KeyFrameUvModeProbs", "uint8_t", r"const Prob kf_uv_mode_prob \[num_uv_modes - 1\]", 0, [3]),
        ("kVp8KeyFrameSubblockModeProbs", "uint8_t",
         r"const Prob kf_bmode_prob \[num_intra_bmodes\] \[num_intra_bmodes\]\s*\[num_intra_bmodes-1\]", 0,
         [10, 10, 9]),
        ("kVp8CoefficientBands", "uint8_t", r"const int coeff_bands \[16\]", 0, [16]),
        ("kVp8CoefficientUpdateProbs", "uint8_t",
         r"const Prob coeff_update_probs \[4\] \[8\] \[3\] \[num_dct_tokens-1\]", 0, [4, 8, 3, 11]),
        ("kVp8DefaultCoefficientProbs", "uint8_t",
         r"const Prob default_coeff_probs \[4\] \[8\] \[3\] \[num_dct_tokens - 1\]", 0, [4, 8, 3, 11]),
        ("kVp8DcQuant", "int16_t", r"static const int dc_qlookup\[QINDEX_RANGE\]", 0, [128]),
        ("kVp8AcQuant", "int16_t", r"static const int ac_qlookup\[QINDEX_RANGE\]", 0, [128]),
    ]
    # The extra-bits probabilities of the six categories, each list ended by a 0 in the RFC,
    # padded here with zeros to 12 entries.
    categories = []
    for n in range(1, 7):
        value = nested(initializer(text, r"const Prob Pcat%d\[\]" % n), symbols)
        if value[-1] != 0 or len(value) > 12:
            fail("Pcat%d malformed" % n)
        categories.append(value + [0] * (12 - len(value)))

    out_tables = []
    for name, ctype, pattern, nth, dims in tables:
        value = nested(initializer(text, pattern, nth), symbols)
        if shape_of(value) != dims:
            fail("%s: shape %s, declared %s" % (name, shape_of(value), dims))
        out_tables.append((name, ctype, dims, value))
    out_tables.insert(8, ("kVp8CategoryProbs", "uint8_t", [6, 12], categories))
    zz = zigzag4()
    out_tables.insert(9, ("kVp8Zigzag", "uint8_t", [16], zz))

    # Sanity checks against facts stated in the RFC's prose.
    dc = dict((t[0], t[3]) for t in out_tables)
    if dc["kVp8DcQuant"][0] != 4 or dc["kVp8DcQuant"][127] != 157 or dc["kVp8AcQuant"][127] != 284:
        fail("quantiser tables do not match their known ends")
    if dc["kVp8CoefficientBands"] != [0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7]:
        fail("coefficient bands")
    if sorted(zz) != list(range(16)) or zz[:6] != [0, 1, 4, 8, 5, 2]:
        fail("zig-zag order")

    digest = hashlib.sha256()
    total = 0
    body = []
    for name, ctype, dims, value in out_tables:
        values = list(flatten(value))
        total += len(values)
        for v in values:
            digest.update(bytes([v & 0xFF]))
        decl = "inline constexpr %s %s%s = " % (ctype, name, "".join("[%d]" % d for d in dims))
        body.append(decl + format_value(value, 0) + ";\n")
    sha = digest.hexdigest()
    out = os.path.join(OUT_DIR, "VVp8Tables.h")
    with open(out, "w", encoding="utf-8") as f:
        f.write("// Generated by scripts/gen_vp8_tables.py from the text of RFC 6386; do not edit.\n")
        f.write("// Trees: sections 8.1, 10, 11.2, 11.4 and 13.2 (leaves are negated values, -0 is leaf 0).\n")
        f.write("// Key-frame mode probabilities: sections 11.2, 11.4 and 11.5. Token probabilities, bands,\n")
        f.write("// extra-bits categories and the zig-zag order: section 13. Quantiser tables: section 14.1.\n")
        f.write("// %d values; SHA-256 %s over every value as one byte, in order.\n" % (total, sha))
        f.write("#pragma once\n\n#include <cstdint>\n\n")
        f.write("\n".join(body))
    print("%s: %d values, SHA-256 %s" % (out, total, sha))


main()
