#!/usr/bin/env python3
"""Similarity of our page text with pdftotext's, for PageTextCorpusTest.

Arguments come in pairs: a PDF file and a UTF-8 file with our text of its pages, each page ended
by a form feed. For every pair pdftotext -raw -enc UTF-8 gives the reference text (pages ended by
form feeds as well). Two scores, each over the pages compared in order with difflib's
SequenceMatcher (no junk heuristic), 2 * matches / (our items + reference items):
  - characters: white space removed from both sides, matched characters;
  - words: the texts split at white space, matched words, so that words run together or split
    apart count against us.
One line per pair: "<character score> <word score> <reference characters> <our characters> <path>".
"""
import difflib
import subprocess
import sys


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
    ref_text = ref.stdout.decode("utf-8", "replace")
    with open(ours_path, "rb") as f:
        our_text = f.read().decode("utf-8", "replace")
    ref_pages = pages_of(ref_text)
    our_pages = pages_of(our_text)
    characters = agreement(ref_pages, our_pages)
    words = agreement(word_pages_of(ref_text), word_pages_of(our_text))
    return "%.4f %.4f %d %d %s" % (characters, words, sum(map(len, ref_pages)), sum(map(len, our_pages)), pdf)


def main(args):
    for pdf, ours in zip(args[0::2], args[1::2]):
        print(score(pdf, ours), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
