#!/usr/bin/env python3
"""Writes the built-in data of the Brotli format (RFC 7932) as C++ include files.

The static dictionary (Appendix A), the word transforms (Appendix B) and the UTF8 context
lookup of section 7.1 are read once from the system's libbrotlicommon (Debian package
libbrotli1) through ctypes; the generated files are committed, so the build never needs the
library. Every table is checked against the sizes and figures the RFC states before anything is
written, and the SHA-256 values printed here are the ones the tests pin.

Usage: scripts/gen_brotli_dictionary.py [output folder]
"""
import ctypes
import hashlib
import os
import sys

OUT_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "velmor", "VClasses", "Data", "Compress")

# RFC 7932 Appendix A: NDBITS for word lengths 4..24.
NDBITS = [10, 10, 11, 11, 10, 10, 10, 10, 10, 9, 9, 8, 7, 7, 8, 7, 7, 6, 6, 5, 5]
DICTIONARY_SIZE = 122784
TRANSFORM_COUNT = 121
AFFIX_COUNT = 50


class Dictionary(ctypes.Structure):
    _fields_ = [("size_bits_by_length", ctypes.c_uint8 * 32),
                ("offsets_by_length", ctypes.c_uint32 * 32),
                ("data_size", ctypes.c_size_t),
                ("data", ctypes.POINTER(ctypes.c_uint8))]


class Transforms(ctypes.Structure):
    _fields_ = [("prefix_suffix_size", ctypes.c_uint16),
                ("prefix_suffix", ctypes.POINTER(ctypes.c_uint8)),
                ("prefix_suffix_map", ctypes.POINTER(ctypes.c_uint16)),
                ("num_transforms", ctypes.c_uint32),
                ("transforms", ctypes.POINTER(ctypes.c_uint8)),
                ("params", ctypes.c_void_p),
                ("cut_off", ctypes.c_int16 * 10)]


def fail(message):
    sys.exit("gen_brotli_dictionary: " + message)


def load():
    lib = ctypes.CDLL("libbrotlicommon.so.1")
    lib.BrotliGetDictionary.restype = ctypes.POINTER(Dictionary)
    lib.BrotliGetTransforms.restype = ctypes.POINTER(Transforms)
    d = lib.BrotliGetDictionary().contents
    if d.data_size != DICTIONARY_SIZE:
        fail("dictionary size %d" % d.data_size)
    offset = 0
    for length in range(4, 25):
        if d.size_bits_by_length[length] != NDBITS[length - 4] or d.offsets_by_length[length] != offset:
            fail("NDBITS/DOFFSET differ at length %d" % length)
        offset += length << NDBITS[length - 4]
    if offset != DICTIONARY_SIZE:
        fail("word groups do not fill the dictionary")
    words = bytes(d.data[:DICTIONARY_SIZE])

    t = lib.BrotliGetTransforms().contents
    if t.num_transforms != TRANSFORM_COUNT:
        fail("transform count %d" % t.num_transforms)
    pool = bytes(t.prefix_suffix[:t.prefix_suffix_size])
    offsets = [t.prefix_suffix_map[i] for i in range(AFFIX_COUNT)]
    for o in offsets:
        if o >= len(pool) or o + 1 + pool[o] > len(pool):
            fail("affix offset out of range")
    triplets = [t.transforms[i] for i in range(3 * TRANSFORM_COUNT)]
    for i in range(TRANSFORM_COUNT):
        p, kind, s = triplets[3 * i:3 * i + 3]
        if p >= AFFIX_COUNT or s >= AFFIX_COUNT or kind > 20:
            fail("transform %d out of range" % i)
    affix = lambda k: pool[offsets[k] + 1:offsets[k] + 1 + pool[offsets[k]]]
    # Spot checks against RFC 7932 Appendix B.
    expect = {0: (b"", 0, b""), 1: (b"", 0, b" "), 2: (b" ", 0, b" "), 3: (b"", 12, b""),
              4: (b"", 10, b" "), 5: (b"", 0, b" the "), 9: (b"", 10, b""), 12: (b"", 1, b""),
              44: (b"", 11, b""), 49: (b"", 1, b"ing "), 120: (b" ", 10, b"='")}
    for i, (p, kind, s) in expect.items():
        got = (affix(triplets[3 * i]), triplets[3 * i + 1], affix(triplets[3 * i + 2]))
        if got != (p, kind, s):
            fail("transform %d is %r, expected %r" % (i, got, (p, kind, s)))

    lookup = bytes((ctypes.c_uint8 * 2048).in_dll(lib, "_kBrotliContextLookupTable"))
    # The LSB6, MSB6 and Signed blocks follow formulas that VBrotliTables.h computes; check them
    # here so the UTF8 block taken from the library sits in the layout the decoder expects.
    def signed_class(b):
        for limit, value in ((0, 0), (15, 1), (63, 2), (127, 3), (191, 4), (239, 5), (254, 6)):
            if b <= limit:
                return value
        return 7
    for b in range(256):
        ok = (lookup[b] == b & 63 and lookup[256 + b] == 0 and lookup[512 + b] == b >> 2 and
              lookup[768 + b] == 0 and lookup[1536 + b] == signed_class(b) << 3 and
              lookup[1792 + b] == signed_class(b))
        if not ok:
            fail("context lookup differs from section 7.1 at byte %d" % b)
    utf8 = lookup[1024:1536]
    return words, pool, offsets, triplets, utf8


def string_lines(data, width=64):
    lines = []
    for start in range(0, len(data), width):
        out = []
        for b in data[start:start + width]:
            c = chr(b)
            if c in "\"\\":
                out.append("\\" + c)
            elif 0x20 <= b < 0x7f and c != "?":
                out.append(c)
            else:
                out.append("\\%03o" % b)
        lines.append('    "' + "".join(out) + '"')
    return lines


def number_lines(values, per_line, fmt):
    return ["    " + ", ".join(fmt % v for v in values[i:i + per_line]) + ","
            for i in range(0, len(values), per_line)]


def main():
    words, pool, offsets, triplets, utf8 = load()
    words_sha = hashlib.sha256(words).hexdigest()
    transforms_blob = pool + bytes(b for o in offsets for b in (o & 255, o >> 8)) + bytes(triplets)
    transforms_sha = hashlib.sha256(transforms_blob).hexdigest()
    utf8_sha = hashlib.sha256(utf8).hexdigest()
    header = "// Generated by scripts/gen_brotli_dictionary.py; do not edit.\n"

    with open(os.path.join(OUT_DIR, "VBrotliDictionary.inc"), "w") as f:
        f.write(header)
        f.write("// RFC 7932 Appendix A: %d bytes, SHA-256 %s.\n" % (len(words), words_sha))
        f.write("// A string literal of %d characters plus its terminator.\n" % len(words))
        f.write("\n".join(string_lines(words)) + "\n")

    with open(os.path.join(OUT_DIR, "VBrotliDictionaryTables.inc"), "w") as f:
        f.write(header)
        f.write("// Included by VBrotliTables.h inside its namespace.\n\n")
        f.write("// RFC 7932 Appendix B: the %d affixes, each a length byte and its bytes, in one pool.\n" % AFFIX_COUNT)
        f.write("// SHA-256 of pool + offsets (little-endian uint16) + triplets: %s.\n" % transforms_sha)
        f.write("inline constexpr int kAffixPoolSize = %d;\n" % len(pool))
        f.write("inline constexpr char kAffixPool[kAffixPoolSize + 1] =\n" + "\n".join(string_lines(pool, 48)) + ";\n")
        f.write("inline constexpr uint16_t kAffixOffsets[%d] = {\n" % AFFIX_COUNT +
                "\n".join(number_lines(offsets, 10, "%3d")) + "\n};\n\n")
        f.write("// RFC 7932 Appendix B: (prefix affix, transform type, suffix affix) per transform.\n")
        f.write("inline constexpr uint8_t kTransformTriplets[%d] = {\n" % len(triplets) +
                "\n".join(number_lines(triplets, 24, "%2d")) + "\n};\n\n")
        f.write("// RFC 7932 section 7.1, UTF8 mode: 256 entries by the last byte, then 256 by the byte\n")
        f.write("// before it; SHA-256 %s.\n" % utf8_sha)
        f.write("inline constexpr uint8_t kUtf8Context[512] = {\n" +
                "\n".join(number_lines(list(utf8), 32, "%2d")) + "\n};\n")

    print("dictionary SHA-256 %s" % words_sha)
    print("transforms SHA-256 %s" % transforms_sha)
    print("utf8 context SHA-256 %s" % utf8_sha)


if __name__ == "__main__":
    main()
