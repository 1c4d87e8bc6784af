#!/usr/bin/python3
"""Word agreement of tool-box rewrites with their source, page by page.

rewrite_agreement.py TOOLBOX OUTDIR PDF...
    runs merge, split, organize, compress, watermark and repair on each PDF with the
    ovpdf-toolbox driver TOOLBOX and prints, per document and operation, the page count and the
    lowest and mean share of each page's pdftotext words (as multisets, over the larger count) the
    output page has in common with the source page. The watermark's own word is left out. Both
    texts are read alike where pdftotext spells the same text differently in the two files:
    - the Latin ligatures U+FB00..U+FB06 are spelled as their letters (the writer writes them so);
    - control characters are removed (no font the writer uses shows them);
    - the minus sign U+2212 is a hyphen-minus (the loader reads the glyph named "minus" so), and
      one that ends a line is joined to the next line as pdftotext joins a line that ends in a
      hyphen-minus (taking it for a hyphenated word);
    - the angle brackets U+27E8, U+27E9 and the enclosing circle U+20DD are removed: pdftotext
      knows no character for those glyphs of TeX's symbol fonts (the circle is the one drawn over
      the "c" of the copyright sign) and leaves them out of the source, while the rewrite carries
      the characters the loader found for them.
    Exit status 1 when any page of any output is below 0.97 or an operation fails, 77 (skipped)
    when an input is missing.
"""
import collections
import json
import os
import shutil
import subprocess
import sys

OPERATIONS = {
    "merge": lambda p: {"input_paths": p},
    "split": lambda p: {"input_path": p, "page_range": "1-"},
    "organize": lambda p: {"input_path": p},
    "compress": lambda p: {"input_path": p},
    "watermark": lambda p: {"input_path": p, "watermark_text": "ZQXWATERMARK"},
    "repair": lambda p: {"input_path": p},
}


def pages(pdf):
    out = subprocess.run(["pdftotext", "-enc", "UTF-8", pdf, "-"], capture_output=True).stdout.decode("utf-8", "replace")
    return out.split("\f")[:-1]


LIGATURES = {0xFB00: "ff", 0xFB01: "fi", 0xFB02: "fl", 0xFB03: "ffi", 0xFB04: "ffl", 0xFB05: "st", 0xFB06: "st"}
CONTROLS = {c: None for c in range(32) if chr(c) not in "\t\n\r\f"}
SPELLINGS = {0x2212: "-", 0x27E8: None, 0x27E9: None, 0x20DD: None}


def normal(text):
    return text.replace("\u2212\n", "").translate(LIGATURES).translate(CONTROLS).translate(SPELLINGS)


def agreement(a, b):
    ta = collections.Counter(normal(a).split())
    tb = collections.Counter(w for w in normal(b).split() if w != "ZQXWATERMARK")
    na, nb = sum(ta.values()), sum(tb.values())
    if na == 0 and nb == 0:
        return 1.0
    return sum((ta & tb).values()) / max(na, nb)


def main(toolbox, folder, inputs):
    worst_overall = 1.0
    failed = False
    for pdf in inputs:
        source = pages(pdf)
        for op, arguments in OPERATIONS.items():
            output = os.path.join(folder, "%s-%s" % (op, os.path.basename(pdf)))
            args = os.path.join(folder, "args.json")
            with open(args, "w") as f:
                json.dump(arguments(pdf), f)
            r = subprocess.run([toolbox, op, args, output], capture_output=True, text=True)
            if r.returncode != 0:
                print("%-28s %-10s FAILED %s" % (os.path.basename(pdf), op, r.stdout.strip()[:120]))
                failed = True
                continue
            rewritten = pages(output)
            if len(rewritten) != len(source):
                print("%-28s %-10s pages %d of %d" % (os.path.basename(pdf), op, len(rewritten), len(source)))
                failed = True
                continue
            shares = [agreement(a, b) for a, b in zip(source, rewritten)]
            worst = min(shares) if shares else 1.0
            worst_overall = min(worst_overall, worst)
            low = sum(1 for s in shares if s < 0.97)
            print("%-28s %-10s pages %5d  lowest %.3f  mean %.4f  below 0.97: %d" %
                  (os.path.basename(pdf), op, len(shares), worst, sum(shares) / max(1, len(shares)), low))
            os.remove(output)
    print("lowest page agreement over all: %.3f" % worst_overall)
    return 1 if failed or worst_overall < 0.97 else 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    if shutil.which("pdftotext") is None:
        print("skipped: no pdftotext (Debian package poppler-utils)")
        sys.exit(77)
    missing = [p for p in sys.argv[3:] if not os.path.exists(p)]
    if missing:
        print("skipped: %s not found (the R manuals are the Debian package r-doc-pdf, the LaTeX ones "
              "texlive's documentation)" % ", ".join(missing))
        sys.exit(77)
    os.makedirs(sys.argv[2], exist_ok=True)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
