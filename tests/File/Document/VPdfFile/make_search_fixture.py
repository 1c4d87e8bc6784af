#!/usr/bin/python3
"""Writes the text-search fixture: three pages of lines, each line one drawString (one text run),
in Courier and Helvetica, with words in several cases, words inside words and repeats.

usage: make_search_fixture.py OUT.pdf
"""
import sys

from reportlab.pdfgen import canvas

PAGES = [
    ["The PDF file, a pdf and a Pdf.", "cat concat cats CAT (cat)", "PdF pDf PDFPDF", "nothing here"],
    ["aaaa aaa aa a", "Search the search, SEARCH!", "under_score cat_cat cat9 9cat", "x-cat-y cat."],
    ["pdf", "", "The end of the PDF.", "Concatenate the CATALOG"],
]


def main():
    c = canvas.Canvas(sys.argv[1], pagesize=(595, 842))
    for lines in PAGES:
        y = 780
        for n, line in enumerate(lines):
            c.setFont("Courier" if n % 2 == 0 else "Helvetica", 12 + 2 * (n % 3))
            if line:
                c.drawString(72, y, line)
            y -= 40
        c.showPage()
    c.save()


if __name__ == "__main__":
    main()
