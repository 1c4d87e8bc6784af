#!/usr/bin/env python3
"""Similarity of our page text with pdftotext's, for PageTextCorpusTest.

Arguments come in pairs: a PDF file and a UTF-8 file with our text of its pages, each page ended
by a form feed. For every pair pdftotext -raw -enc UTF-8 gives the reference text (pages ended by
form feeds as well). Two scores, each over the pages compared in order with difflib's
SequenceMatcher (no junk heuristic), 2 * matches / (our items + reference items):
  - characters: white space removed from both sides, matched characters;
  - words: the texts split at white space, matched words, so that words run together or split
    apart count against us.
Before either score, both texts have the differences folded out that are only two spellings of
the same text (see same_spelling). One line per pair: "<character score> <word score> <reference
characters> <our characters> <path>".

With --mutool first, the text of mutool draw -F txt is scored against the same reference as well,
and each line reads "<our character score> <mutool's character score> <reference characters>
<path>".
"""
import difflib
import re
import subprocess
import sys

# The Latin ligatures U+FB00-U+FB06: pdftotext writes their letters, we keep the ligature the
# document names.
LIGATURES = str.maketrans({"\ufb00": "ff", "\ufb01": "fi", "\ufb02": "fl", "\ufb03": "ffi", "\ufb04": "ffl",
                           "\ufb05": "st", "\ufb06": "st"})
# The maths angle brackets: pdftotext reads them by the letters of their codes in the TeX symbol
# font ("h", "i"), we by their glyph names.
BRACKETS = str.maketrans({"\u27e8": "h", "\u27e9": "i"})
# The LaTeX logo: pdftotext breaks the word, or the line, at its raised A ("L A TEX", "XEL A TEX"),
# we break no word there.
LATEX_LOGO = re.compile(r"L\s?A\s?T\s?E\s?X")
# A word hyphenated at a line end: pdftotext -raw keeps "de-" and "fined" on their lines, its
# reading mode and we join them ("defined").
LINE_END_HYPHEN = re.compile(r"(?<=[^\W\d_])-\n(?=[a-z])")


def same_spelling(text):
    text = text.translate(LIGATURES).translate(BRACKETS)
    text = LINE_END_HYPHEN.sub("", text)
    return LATEX_LOGO.sub("LATEX", text)


def squeeze(text):
    return "".join(text.split())


def word_pages_of(text):
    pages = text.split("\f")
    if pages and pages[-1].strip() == "":
        pages.pop()
    return [p.split() for p in pages]


def pages_of(text):
    pages = text.split("\f")
    if pages and pages[-1].strip() == "":
        pages.pop()
    return [squeeze(p) for p in pages]


def agreement(ref_pages, our_pages):
    matches = 0
    total = sum(map(len, ref_pages)) + sum(map(len, our_pages))
    for a, b in zip(ref_pages, our_pages):
        if a == b:
            matches += len(a)
            continue
        m = difflib.SequenceMatcher(None, a, b, autojunk=False)
        matches += sum(block.size for block in m.get_matching_blocks())
    return 1.0 if total == 0 else 2.0 * matches / total


def score(pdf, ours_path):
    ref = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"], capture_output=True)
    ref_text = same_spelling(ref.stdout.decode("utf-8", "replace"))
    with open(ours_path, "rb") as f:
        our_text = same_spelling(f.read().decode("utf-8", "replace"))
    ref_pages = pages_of(ref_text)
    our_pages = pages_of(our_text)
    characters = agreement(ref_pages, our_pages)
    words = agreement(word_pages_of(ref_text), word_pages_of(our_text))
    return "%.4f %.4f %d %d %s" % (characters, words, sum(map(len, ref_pages)), sum(map(len, our_pages)), pdf)


def reference_pages(pdf):
    ref = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"], capture_output=True)
    return pages_of(same_spelling(ref.stdout.decode("utf-8", "replace")))


def score_with_mutool(pdf, ours_path):
    ref_pages = reference_pages(pdf)
    with open(ours_path, "rb") as f:
        our_pages = pages_of(same_spelling(f.read().decode("utf-8", "replace")))
    # mutool loops on a few damaged files (a Type 3 glyph drawing itself): after 20 s it has no text.
    try:
        mutool = subprocess.run(["mutool", "draw", "-q", "-F", "txt", "-o", "-", pdf], capture_output=True,
                                timeout=20).stdout
    except subprocess.TimeoutExpired:
        mutool = b""
    mutool_pages = pages_of(same_spelling(mutool.decode("utf-8", "replace")))
    return "%.4f %.4f %d %s" % (agreement(ref_pages, our_pages), agreement(ref_pages, mutool_pages),
                                sum(map(len, ref_pages)), pdf)


def main(args):
    if args and args[0] == "--mutool":
        for pdf, ours in zip(args[1::2], args[2::2]):
            print(score_with_mutool(pdf, ours), flush=True)
        return 0
    for pdf, ours in zip(args[0::2], args[1::2]):
        print(score(pdf, ours), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
