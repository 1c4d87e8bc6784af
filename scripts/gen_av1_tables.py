#!/usr/bin/env python3
"""Writes the AV1 decoder's constant tables as a C++ header, read from the Markdown source of the
AV1 bitstream and decoding process standard (staged in ../shared/av1-spec).

The default CDF tables come from section 9.4 ("Additional tables", "Default CDF tables") of
10.additional.tables.md; the named constants their dimensions use come from the table of
03.symbols.md. Every table is checked against its declared dimensions (nesting and element
counts), and every innermost array must be a CDF: non-decreasing values ending in 32768 followed
by a zero counter. The output is committed, so the build never runs this script; the SHA-256 it
prints (over every generated value as a little-endian 16-bit word, in output order) is the one the
tests pin.

Usage: scripts/gen_av1_tables.py [standard folder] [output folder]
"""
import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STANDARD_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "shared", "av1-spec")
OUT_DIR = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
    HERE, "..", "velmor", "VClasses", "File", "Image", "Av1")

# The default CDF tables the decoder's CDF context is loaded from, in the context's order.
CDF_TABLES = [
    "Default_Intra_Frame_Y_Mode_Cdf",
    "Default_Uv_Mode_Cfl_Not_Allowed_Cdf",
    "Default_Uv_Mode_Cfl_Allowed_Cdf",
    "Default_Angle_Delta_Cdf",
    "Default_Intrabc_Cdf",
    "Default_Partition_W8_Cdf",
    "Default_Partition_W16_Cdf",
    "Default_Partition_W32_Cdf",
    "Default_Partition_W64_Cdf",
    "Default_Partition_W128_Cdf",
    "Default_Tx_8x8_Cdf",
    "Default_Tx_16x16_Cdf",
    "Default_Tx_32x32_Cdf",
    "Default_Tx_64x64_Cdf",
    "Default_Txfm_Split_Cdf",
    "Default_Filter_Intra_Mode_Cdf",
    "Default_Filter_Intra_Cdf",
    "Default_Segment_Id_Cdf",
    "Default_Segment_Id_Predicted_Cdf",
    "Default_Mv_Joint_Cdf",
    "Default_Mv_Sign_Cdf",
    "Default_Mv_Class_Cdf",
    "Default_Mv_Class0_Bit_Cdf",
    "Default_Mv_Bit_Cdf",
    "Default_Mv_Class0_Fr_Cdf",
    "Default_Mv_Fr_Cdf",
    "Default_Mv_Class0_Hp_Cdf",
    "Default_Mv_Hp_Cdf",
    "Default_Palette_Y_Size_Cdf",
    "Default_Palette_Uv_Size_Cdf",
] + ["Default_Palette_Size_%d_Y_Color_Cdf" % n for n in range(2, 9)] + [
    "Default_Palette_Size_%d_Uv_Color_Cdf" % n for n in range(2, 9)] + [
    "Default_Palette_Y_Mode_Cdf",
    "Default_Palette_Uv_Mode_Cdf",
    "Default_Delta_Q_Cdf",
    "Default_Delta_Lf_Cdf",
    "Default_Intra_Tx_Type_Set1_Cdf",
    "Default_Intra_Tx_Type_Set2_Cdf",
    "Default_Inter_Tx_Type_Set1_Cdf",
    "Default_Inter_Tx_Type_Set2_Cdf",
    "Default_Inter_Tx_Type_Set3_Cdf",
    "Default_Cfl_Sign_Cdf",
    "Default_Cfl_Alpha_Cdf",
    "Default_Use_Wiener_Cdf",
    "Default_Use_Sgrproj_Cdf",
    "Default_Restoration_Type_Cdf",
    "Default_Skip_Cdf",
    "Default_Txb_Skip_Cdf",
    "Default_Eob_Pt_16_Cdf",
    "Default_Eob_Pt_32_Cdf",
    "Default_Eob_Pt_64_Cdf",
    "Default_Eob_Pt_128_Cdf",
    "Default_Eob_Pt_256_Cdf",
    "Default_Eob_Pt_512_Cdf",
    "Default_Eob_Pt_1024_Cdf",
    "Default_Eob_Extra_Cdf",
    "Default_Dc_Sign_Cdf",
    "Default_Coeff_Base_Eob_Cdf",
    "Default_Coeff_Base_Cdf",
    "Default_Coeff_Br_Cdf",
]


def fail(message):
    sys.exit("gen_av1_tables: " + message)


def read(name):
    path = os.path.join(STANDARD_DIR, name)
    if not os.path.exists(path):
        fail("missing " + path)
    with open(path, encoding="utf-8") as f:
        return f.read()


def constants():
    values = {}
    for m in re.finditer(r"^\|\s*`([A-Z][A-Z0-9_]*)`\s*\|\s*(-?\d+)\s*\|", read("03.symbols.md"), re.M):
        values[m.group(1)] = int(m.group(2))
    # A few constants are given as shifts of others ("1 << SUPERRES_FILTER_BITS").
    for m in re.finditer(r"^\|\s*`([A-Z][A-Z0-9_]*)`\s*\|\s*1 \\<\\< ([A-Z][A-Z0-9_]*)\s*\|", read("03.symbols.md"), re.M):
        if m.group(2) in values:
            values[m.group(1)] = 1 << values[m.group(2)]
    # The restoration type names are values of FrameRestorationType, listed in the semantics of
    # lr_type rather than among the constants.
    for m in re.finditer(r"^\|\s*\d+\s*\|\s*(\d+)\s*\|\s*(RESTORE_[A-Z]+)\s*$", read("07.bitstream.semantics.md"), re.M):
        values[m.group(2)] = int(m.group(1))
    if values.get("RESTORE_SWITCHABLE") != 3:
        fail("restoration types not understood")
    if values.get("COEFF_CDF_Q_CTXS") != 4 or values.get("INTRA_MODES") != 13:
        fail("constants table not understood")
    return values


def evaluate(expr, names):
    expr = expr.strip()
    if not re.fullmatch(r"[A-Za-z0-9_+*()<> -]+", expr):
        fail("unexpected expression " + expr)
    return int(eval(expr, {"__builtins__": {}}, names))


def parse_nested(text, pos, names=None):
    """Parses a brace-enclosed list starting at text[pos] == '{'; returns (value, next pos). Names
    are resolved through names; two names separated only by a line break count as two entries
    (one table of the source lacks a comma there, which its declared size then confirms)."""
    names = names or {}
    assert text[pos] == "{"
    pos += 1
    items = []
    token = ""
    while True:
        c = text[pos]
        if c == "{":
            value, pos = parse_nested(text, pos, names)
            items.append(value)
            continue
        if c in ",}":
            if token.strip():
                parts = token.split("\n")
                words = [w.strip() for w in parts if w.strip()]
                if len(words) > 1 and all(re.fullmatch(r"[A-Z][A-Z0-9_]*", w) for w in words):
                    items.extend(evaluate(w, names) for w in words)
                else:
                    items.append(evaluate(token, names))
            token = ""
            pos += 1
            if c == "}":
                return items, pos
            continue
        token += c
        pos += 1


def shape_of(value):
    if not isinstance(value, list):
        return []
    inner = [shape_of(v) for v in value]
    if any(s != inner[0] for s in inner):
        fail("ragged table")
    return [len(value)] + (inner[0] if inner else [])


def flatten(value):
    if isinstance(value, list):
        for v in value:
            yield from flatten(v)
    else:
        yield value


def innermost(value):
    if isinstance(value[0], list):
        for v in value:
            yield from innermost(v)
    else:
        yield value


def cdf_tables(names):
    section = read("10.additional.tables.md")
    start = section.find("### Default CDF tables")
    end = section.find("\n### ", start + 1)
    if start < 0 or end < 0:
        fail("Default CDF tables section not found")
    section = section[start:end]
    tables = {}
    for m in re.finditer(r"^(Default_\w+)((?:\s*\[[^\]]*\])+)\s*=\s*(\{)", section, re.M):
        dims = [evaluate(d, names) for d in re.findall(r"\[([^\]]*)\]", m.group(2))]
        value, _ = parse_nested(section, m.start(3))
        if shape_of(value) != dims:
            fail("%s: shape %s, declared %s" % (m.group(1), shape_of(value), dims))
        for cdf in innermost(value):
            if cdf[-2:] != [32768, 0] or any(a > b for a, b in zip(cdf[:-1], cdf[1:-1])):
                fail("%s: not a CDF: %s" % (m.group(1), cdf))
        tables[m.group(1)] = (dims, value)
    return tables


def format_value(value, indent):
    if not isinstance(value[0], list):
        return "{" + ", ".join(str(v) for v in value) + "}"
    pad = " " * (indent + 1)
    return "{" + (",\n" + pad).join(format_value(v, indent + 1) for v in value) + "}"


# The lookup tables of the block decoder: sizes, partition and transform maps, contexts and scans.
# Each is (source file, name); the element type is the narrowest one that holds its values.
LOOKUP_TABLES = [("10.additional.tables.md", n) for n in [
    "Mi_Width_Log2", "Mi_Height_Log2", "Num_4x4_Blocks_Wide", "Num_4x4_Blocks_High", "Size_Group",
    "Max_Tx_Size_Rect", "Partition_Subsize", "Split_Tx_Size", "Mode_To_Txfm", "Tx_Size_Sqr",
    "Tx_Size_Sqr_Up", "Tx_Width", "Tx_Height", "Tx_Width_Log2", "Tx_Height_Log2", "Sig_Ref_Diff_Offset",
    "Adjusted_Tx_Size"]] + [("06.bitstream.syntax.md", n) for n in [
    "Max_Tx_Depth", "Subsampled_Size", "Tx_Type_In_Set_Intra", "Tx_Type_In_Set_Inter", "Tx_Type_Intra_Inv_Set1",
    "Tx_Type_Intra_Inv_Set2", "Wiener_Taps_Mid", "Sgrproj_Xqd_Mid", "Wiener_Taps_Min", "Wiener_Taps_Max",
    "Wiener_Taps_K"]] + [("09.parsing.process.md", n) for n in [
    "Intra_Mode_Context", "Coeff_Base_Ctx_Offset", "Coeff_Base_Pos_Ctx_Offset", "Mag_Ref_Offset_With_Tx_Class",
    "Filter_Intra_Mode_To_Intra_Dir"]] + [("08.decoding.process.md", "Sgr_Params")] + [
    ("10.additional.tables.md", "%s_Scan_%s" % (kind, size))
    for size in ["4x4", "4x8", "8x4", "8x8", "8x16", "16x8", "16x16", "4x16", "16x4"]
    for kind in ["Default", "Mrow", "Mcol"]] + [
    ("10.additional.tables.md", "Default_Scan_%s" % size) for size in ["16x32", "32x16", "32x32", "8x32", "32x8"]]


def enum_names(values):
    """Adds the value names of the semantics' tables (block sizes, transform sizes, modes, ...):
    rows of the form | number | NAME. A name given two different values is left out."""
    found = {}
    clash = set()
    text = read("07.bitstream.semantics.md")
    for m in re.finditer(r"^\|\s*(\d+)\s*\|\s*([A-Z][A-Z0-9_]*)\s*$", text, re.M):
        name, v = m.group(2), int(m.group(1))
        if name in found and found[name] != v:
            clash.add(name)
        found[name] = v
    for name, v in found.items():
        if name not in clash and name not in values:
            values[name] = v
    for name, v in [("BLOCK_4X4", 0), ("BLOCK_128X128", 15), ("TX_4X4", 0), ("TX_64X16", 18),
                    ("DC_PRED", 0), ("PAETH_PRED", 12), ("DCT_DCT", 0), ("IDTX", 9), ("H_FLIPADST", 15)]:
        if values.get(name) != v:
            fail("value names not understood: %s" % name)
    return values


# The tables of intra prediction, dequantisation and the inverse transforms, in a header of their
# own so that the large quantiser matrices stay out of the block decoder's includes.
RECON_TABLES = [("10.additional.tables.md", n) for n in [
    "Mode_To_Angle", "Dr_Intra_Derivative", "Sm_Weights_Tx_4x4", "Sm_Weights_Tx_8x8", "Sm_Weights_Tx_16x16",
    "Sm_Weights_Tx_32x32", "Sm_Weights_Tx_64x64", "Intra_Filter_Taps", "Qm_Offset", "Quantizer_Matrix"]] + [
    ("08.decoding.process.md", n) for n in [
        "Intra_Edge_Kernel", "Cos128_Lookup", "Transform_Row_Shift", "Dc_Qlookup", "Ac_Qlookup"]]


# The tables of the in-loop post filters: CDEF, super-resolution and the self-guided filter's
# constants (Sgr_Params itself is in the lookup tables).
FILTER_TABLES = [("08.decoding.process.md", n) for n in [
    "Cdef_Uv_Dir", "Div_Table", "Cdef_Pri_Taps", "Cdef_Sec_Taps", "Cdef_Directions"]] + [
    ("08.decoding.process.md", "Upscale_Filter")]


def lookup_tables(names, wanted=LOOKUP_TABLES):
    tables = []
    cache = {}
    for source, name in wanted:
        if source not in cache:
            cache[source] = re.sub(r"/\*.*?\*/", "", re.sub(r"//[^\n]*", "", read(source)), flags=re.S)
        text = cache[source]
        m = re.search(r"^%s\s*((?:\[[^\]]*\]\s*)+)=\s*\n?\s*(\{)" % re.escape(name), text, re.M)
        if not m:
            fail("table %s not found" % name)
        dims = [evaluate(d, names) for d in re.findall(r"\[([^\]]*)\]", m.group(1))]
        value, _ = parse_nested(text, m.start(2), names)
        if shape_of(value) != dims:
            fail("%s: shape %s, declared %s" % (name, shape_of(value), dims))
        tables.append((name, dims, value))
    return tables


def element_type(values):
    lo, hi = min(values), max(values)
    if lo >= 0 and hi <= 255:
        return "uint8_t"
    if lo >= -128 and hi <= 127:
        return "int8_t"
    if lo >= 0 and hi <= 65535:
        return "uint16_t"
    return "int16_t"


def write_header(file_name, what, entries, index_doc, ref_struct, list_name):
    """Writes one generated header: entries are (name, dims, value, C type, index entry); the
    digest runs over every value as a little-endian 16-bit word, in order."""
    digest = hashlib.sha256()
    body = []
    index = []
    total = 0
    for name, dims, value, ctype, ref in entries:
        values = list(flatten(value))
        total += len(values)
        for v in values:
            digest.update((v & 0xFFFF).to_bytes(2, "little"))
        decl = "inline constexpr %s %s%s = " % (ctype, name, "".join("[%d]" % d for d in dims))
        body.append(decl + format_value(value, 0) + ";\n")
        index.append("    {\"%s\", &%s%s, %d%s},\n" % (name, name, "[0]" * len(dims), len(values), ref))
    sha = digest.hexdigest()
    out = os.path.join(OUT_DIR, file_name)
    with open(out, "w", encoding="utf-8") as f:
        f.write("// Generated by scripts/gen_av1_tables.py; do not edit.\n")
        f.write("// %s: %d values in %d tables,\n" % (what, total, len(entries)))
        f.write("// SHA-256 %s over every value as a little-endian 16-bit word, in order.\n" % sha)
        f.write("#pragma once\n\n#include <cstdint>\n\nnamespace vav1 {\n\n")
        f.write("\n".join(body))
        f.write("\n// Every table above, in order: %s.\n" % index_doc)
        f.write(ref_struct)
        f.write("inline constexpr %s[] = {\n" % list_name)
        f.write("".join(index))
        f.write("};\n\n}  // namespace vav1\n")
    print("%s: %d values, SHA-256 %s" % (out, total, sha))


def write_lookup_tables(names, wanted, file_name, what, ref_name, list_name):
    entries = []
    for name, dims, value in lookup_tables(names, wanted):
        ctype = element_type(list(flatten(value)))
        ref = ", %d, %s" % (1 if ctype.endswith("8_t") else 2, "false" if ctype.startswith("u") else "true")
        entries.append((name, dims, value, ctype, ref))
    write_header(file_name, what, entries,
                 "its name, first value, number of values, bytes per value\n// and whether the values are signed",
                 "struct " + ref_name + " {\n    const char* name;\n    const void* values;\n"
                 "    int count;\n    int width;\n    bool isSigned;\n};\n\n",
                 ref_name + " " + list_name)


def main():
    names = constants()
    tables = cdf_tables(names)
    entries = []
    for name in CDF_TABLES:
        if name not in tables:
            fail("table %s not found" % name)
        dims, value = tables[name]
        entries.append((name, dims, value, "uint16_t", ""))
    write_header("VAv1CdfTables.h",
                 "The default CDF tables of the AV1 standard (section 9.4, \"Default CDF tables\"),\n"
                 "// under the standard's own names", entries, "its name, first value and number of values",
                 "struct VAv1CdfTableRef {\n    const char* name;\n    const uint16_t* values;\n"
                 "    int count;\n};\n\n",
                 "VAv1CdfTableRef kDefaultCdfTableList")
    names = enum_names(names)
    write_lookup_tables(names, LOOKUP_TABLES, "VAv1LookupTables.h",
                        "The AV1 standard's lookup tables of block decoding (sizes, partition and transform\n"
                        "// maps, contexts, scans) under its own names", "VAv1LookupTableRef",
                        "kLookupTableList")
    write_lookup_tables(names, RECON_TABLES, "VAv1ReconTables.h",
                        "The AV1 standard's tables of intra prediction, dequantisation and the inverse\n"
                        "// transforms under its own names", "VAv1ReconTableRef", "kReconTableList")
    write_lookup_tables(names, FILTER_TABLES, "VAv1FilterTables.h",
                        "The AV1 standard's tables of the in-loop post filters under its own names",
                        "VAv1FilterTableRef", "kFilterTableList")

main()
