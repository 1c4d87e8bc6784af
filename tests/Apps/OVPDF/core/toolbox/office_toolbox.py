#!/usr/bin/env python3
"""Fixtures and readers for ToolboxOfficeTest.

  office_toolbox.py make DIR   writes DIR/lines.pdf (headings, bold and mixed lines, columns 40 and
                               20 points apart, amounts, two pages) and DIR/blank.pdf (no text)
  office_toolbox.py docx FILE  prints "P <style>|<text>" per paragraph and "T <rows>x<cols>|a,b,c"
                               per table
  office_toolbox.py xlsx FILE  prints "<sheet>!<cell> <type> <repr(value)>" per cell
"""
import sys


def make(folder):
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfbase.pdfmetrics import stringWidth
    from reportlab.pdfgen import canvas

    c = canvas.Canvas(folder + "/lines.pdf", pagesize=A4)
    c.setTitle("Office fixture")
    c.setAuthor("Test Author")
    height = A4[1]

    def row(y, pieces, font="Helvetica", size=11, gap=40):
        x = 72
        for piece in pieces:
            name = font
            text = piece
            if isinstance(piece, tuple):
                text, name = piece
            c.setFont(name, size)
            c.drawString(x, height - y, text)
            x += stringWidth(text, name, size) + gap

    row(80, ["Annual Report"], size=24)
    row(130, ["Section", "Overview"], font="Helvetica-Bold", size=13, gap=4)
    row(160, [("Mixed", "Helvetica-Bold"), ("weight", "Helvetica")], size=13, gap=4)
    row(190, ["Name", "Qty", "Price"], gap=40)
    row(220, ["Alpha", "Beta", "Gamma"], gap=20)
    row(250, ["1,234.50", "USD 5", "12345678901234567890"], gap=30)
    row(280, [("Slanted words", "Times-Italic")])
    c.showPage()
    row(80, ["Second page title"], size=16)
    row(110, ["Body text on the second page"])
    c.showPage()
    c.save()

    blank = canvas.Canvas(folder + "/blank.pdf", pagesize=A4)
    blank.rect(100, 100, 200, 200)
    blank.showPage()
    blank.save()


def docx_dump(path):
    import docx

    document = docx.Document(path)
    for paragraph in document.paragraphs:
        print(f"P {paragraph.style.name}|{paragraph.text}")
    for table in document.tables:
        cells = [",".join(cell.text for cell in r.cells) for r in table.rows]
        print(f"T {len(table.rows)}x{len(table.columns)}|{';'.join(cells)}")


def xlsx_dump(path):
    import openpyxl

    book = openpyxl.load_workbook(path)
    for sheet in book.worksheets:
        for r in sheet.iter_rows():
            for cell in r:
                if cell.value is not None:
                    print(f"{sheet.title}!{cell.coordinate} {cell.data_type} {cell.value!r}")


if __name__ == "__main__":
    {"make": make, "docx": docx_dump, "xlsx": xlsx_dump}[sys.argv[1]](sys.argv[2])
