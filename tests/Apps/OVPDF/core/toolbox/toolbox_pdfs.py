#!/usr/bin/python3
"""Inputs and reference readings for the tool-box tests.

make DIR       writes into DIR: r1.pdf (A4, 3 pages, nested outline), r2.pdf (letter landscape,
               a 300x500 page and an A5 page, one outline entry), picture.pdf (img2pdf of a
               generated PNG, outline added), book.md (source of the pandoc FB2 and EPUB).
forms DIR      writes into DIR: form1.pdf (two pages, fields "name" and "city" on page 2) and
               form2.pdf (one page, fields "name" and "zip"), made by reportlab.
fields FILE    one line per form field, as pypdf reads it: name, zero-based page of its widget,
               value (tab-separated).
outline FILE   one line per outline entry in document order: level, zero-based page, title
               (tab-separated), as pypdf reads it.
"""
import os
import subprocess
import sys


def make(folder):
    import pikepdf
    from PIL import Image
    from reportlab.lib.pagesizes import A4, A5, landscape, letter
    from reportlab.pdfgen import canvas

    def outline(path, entries):
        with pikepdf.open(path, allow_overwriting_input=True) as pdf:
            with pdf.open_outline() as ol:
                for title, page, children in entries:
                    item = pikepdf.OutlineItem(title, page)
                    for child_title, child_page in children:
                        item.children.append(pikepdf.OutlineItem(child_title, child_page))
                    ol.root.append(item)
            pdf.save(path)

    r1 = os.path.join(folder, "r1.pdf")
    c = canvas.Canvas(r1, pagesize=A4)
    for page in range(3):
        c.setFont("Helvetica", 12)
        for line in range(6):
            c.drawString(72, 760 - 18 * line,
                         "Report one page %d line %d: quick brown foxes jump over lazy dogs" % (page + 1, line))
        c.showPage()
    c.save()
    outline(r1, [("Chapter 1", 0, [("Section 1.1", 1)]), ("Chapter 2", 2, [])])

    r2 = os.path.join(folder, "r2.pdf")
    c = canvas.Canvas(r2, pagesize=landscape(letter))
    for size, words in ((landscape(letter), "Landscape letter page"), ((300, 500), "Narrow page"),
                        (A5, "Small A5 page")):
        c.setPageSize(size)
        c.setFont("Times-Roman", 14)
        c.drawString(40, size[1] - 60, words + " with several plain words")
        c.drawString(40, size[1] - 90, "Second line 12345 of the %s" % words.lower())
        c.showPage()
    c.save()
    outline(r2, [("Narrow", 1, [])])

    png = os.path.join(folder, "picture.png")
    image = Image.new("RGB", (240, 160), (30, 90, 160))
    for x in range(60, 180):
        for y in range(40, 120):
            image.putpixel((x, y), (240, 200, 40))
    image.save(png)
    picture = os.path.join(folder, "picture.pdf")
    subprocess.run(["img2pdf", "-o", picture, png], check=True)
    outline(picture, [("Picture", 0, [])])

    with open(os.path.join(folder, "book.md"), "w", encoding="utf-8") as f:
        f.write("# First chapter\n\nA short book made for the merge test. It has plain words\n"
                "in two chapters so that every page carries some text.\n\n"
                "# Second chapter\n\nThe second chapter closes the book with one more sentence.\n")


def forms(folder):
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas

    def form(name, pages, fields):
        c = canvas.Canvas(os.path.join(folder, name), pagesize=A4)
        for page in range(pages):
            c.drawString(72, 760, "%s page %d" % (name, page + 1))
            if page == pages - 1:
                for i, (field, value) in enumerate(fields):
                    c.acroForm.textfield(name=field, value=value, x=72, y=600 - 40 * i, width=200, height=20)
            c.showPage()
        c.save()

    form("form1.pdf", 2, [("name", "Ada"), ("city", "London")])
    form("form2.pdf", 1, [("name", "Grace"), ("zip", "10001")])


def fields(path):
    import pypdf
    reader = pypdf.PdfReader(path)
    for number, page in enumerate(reader.pages):
        for annot in page.get("/Annots") or []:
            annot = annot.get_object()
            if annot.get("/Subtype") == "/Widget":
                print("%s\t%d\t%s" % (annot.get("/T"), number, annot.get("/V")))


def outline(path):
    import pypdf
    reader = pypdf.PdfReader(path)

    def walk(items, level):
        for item in items:
            if isinstance(item, list):
                walk(item, level + 1)
            else:
                page = reader.get_destination_page_number(item)
                print("%d\t%d\t%s" % (level, page, item.title))

    walk(reader.outline, 0)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "forms":
        forms(sys.argv[2])
    elif sys.argv[1] == "fields":
        fields(sys.argv[2])
    elif sys.argv[1] == "outline":
        outline(sys.argv[2])
    else:
        sys.exit(2)
