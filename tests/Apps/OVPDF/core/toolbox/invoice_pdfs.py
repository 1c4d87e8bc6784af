#!/usr/bin/python3
"""Inputs and reference readings for the invoice-sheet and page-organisation tests.

make DIR          writes into DIR:
                  inv1.pdf .. inv5.pdf  one-page A4 invoices: Chinese labels in WenQuanYi Zen Hei
                                        (TrueType, so the text carries a ToUnicode map), number
                                        INV0000k, date 2024年01月0k日, amount k x 1,234.50 after
                                        价税合计/小写, a marker "SLOT-MARKER-k" and a frame rectangle
                                        at 50,50 495 x 742 (top-left coordinates)
                  plain1.pdf, plain2.pdf  invoices without any path, English labels (No., Date, Total)
                  'odd"name.pdf'        an invoice whose number begins with '='
                  numbered.pdf          3 pages "Page number one" .. "three"
                  ten.pdf               10 pages, outline Start (page 1), Middle (5, level 1), End (10)
                  blanks.pdf            text page, background-rectangle page, two-path page, empty page
                  allblank.pdf          2 empty pages
                  sizes.pdf             a 200 x 200 page and an A4 page, each with text
                  content.pdf           A4, one filled rectangle 112,112 176 x 276 (top-left)
                  landscape.pdf         842 x 595, one filled rectangle over the middle
csv CSV REPLY     checks the summary CSV against the reply's items (JSON file); prints what differs
"""
import csv
import json
import os
import sys

FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
A4 = (595, 842)


def make(folder):
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas

    pdfmetrics.registerFont(TTFont("ZenHei", FONT, subfontIndex=0))

    def invoice(path, k, frame=True, chinese=True, number=None):
        c = canvas.Canvas(path, pagesize=A4)
        if frame:
            c.setLineWidth(2)
            c.rect(50, 842 - 50 - 742, 495, 742, stroke=1, fill=0)
        c.setFont("Helvetica", 14)
        c.drawString(80, 760, "SLOT-MARKER-%d" % k)
        number = number or "INV0000%d" % k
        if chinese:
            c.setFont("ZenHei", 12)
            c.drawString(80, 720, "发票号码：%s" % number)
            c.drawString(80, 700, "开票日期：2024年01月0%d日" % k)
            c.drawString(80, 680, "价税合计（大写）壹仟贰佰叁拾肆圆伍角（小写）¥%s" % format(k * 1234.5, ",.2f"))
        else:
            c.setFont("Helvetica", 12)
            c.drawString(80, 720, "No.: %s" % number)
            c.drawString(80, 700, "Date: 2024-02-0%d" % k)
            c.drawString(80, 680, "Total: %s" % format(k * 10.25, ",.2f"))
        c.showPage()
        c.save()

    for k in range(1, 6):
        invoice(os.path.join(folder, "inv%d.pdf" % k), k)
    for k in range(1, 3):
        invoice(os.path.join(folder, "plain%d.pdf" % k), k, frame=False, chinese=False)
    invoice(os.path.join(folder, 'odd"name.pdf'), 6, frame=False, chinese=False, number="=SUM(A1:A9)")

    def pages(path, texts, size=A4):
        c = canvas.Canvas(path, pagesize=size)
        for text in texts:
            c.setFont("Helvetica", 14)
            c.drawString(72, size[1] - 100, text)
            c.showPage()
        c.save()

    pages(os.path.join(folder, "numbered.pdf"), ["Page number one", "Page number two", "Page number three"])
    c = canvas.Canvas(os.path.join(folder, "ten.pdf"), pagesize=A4)
    for k in range(10):
        c.setFont("Helvetica", 14)
        c.drawString(72, 742, "Ten page file page %d" % (k + 1))
        c.bookmarkPage("p%d" % k)
        c.showPage()
    c.addOutlineEntry("Start", "p0", level=0)
    c.addOutlineEntry("Middle", "p4", level=1)
    c.addOutlineEntry("End", "p9", level=0)
    c.save()

    c = canvas.Canvas(os.path.join(folder, "blanks.pdf"), pagesize=A4)
    c.setFont("Helvetica", 14)
    c.drawString(72, 700, "Only text here")
    c.showPage()
    c.setFillColorRGB(0.95, 0.95, 0.9)
    c.rect(0, 0, 595, 842, stroke=0, fill=1)  # a background and nothing else
    c.showPage()
    c.line(100, 100, 400, 100)
    c.line(100, 200, 400, 200)  # two paths, no text
    c.showPage()
    c.showPage()  # nothing at all
    c.save()

    c = canvas.Canvas(os.path.join(folder, "allblank.pdf"), pagesize=(300, 400))
    c.showPage()
    c.showPage()
    c.save()

    c = canvas.Canvas(os.path.join(folder, "sizes.pdf"), pagesize=(200, 200))
    c.setFont("Helvetica", 12)
    c.drawString(20, 100, "Small square")
    c.showPage()
    c.setPageSize(A4)
    c.setFont("Helvetica", 12)
    c.drawString(150, 400, "A4 page text")
    c.showPage()
    c.save()

    c = canvas.Canvas(os.path.join(folder, "content.pdf"), pagesize=A4)
    c.setFillColorRGB(0.2, 0.4, 0.8)
    c.rect(112, 842 - 112 - 276, 176, 276, stroke=0, fill=1)
    c.showPage()
    c.save()

    c = canvas.Canvas(os.path.join(folder, "landscape.pdf"), pagesize=(842, 595))
    c.setFillColorRGB(0.8, 0.3, 0.2)
    c.rect(100, 595 - 100 - 300, 400, 300, stroke=0, fill=1)
    c.showPage()
    c.save()


def check_csv(csv_path, reply_path):
    with open(reply_path, encoding="utf-8") as f:
        reply = json.load(f)
    with open(csv_path, "rb") as f:
        if not f.read(3) == b"\xef\xbb\xbf":
            print("no byte-order mark")
    with open(csv_path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))
    problems = []
    if rows[0] != ["序号", "文件名", "发票号码", "开票日期", "金额(元)"]:
        problems.append("header %r" % rows[0])
    items = reply["items"]
    if len(rows) != len(items) + 2:
        problems.append("%d rows for %d items" % (len(rows), len(items)))

    def as_text(value):  # a formula-like field is written with a leading apostrophe
        return "'" + value if value[:1] in ("=", "+", "-", "@", "\t", "\r") else value

    for row, item in zip(rows[1:], items):
        want = [str(item["index"]), as_text(item["file"]), as_text(item["invoice_no"]), as_text(item["date"]),
                "%.2f" % item["amount"]]
        if row != want:
            problems.append("row %r, item %r" % (row, want))
    total = ["合计", "共 %d 张" % len(items), "", "", "%.2f" % reply["total_amount"]]
    if rows[-1] != total:
        problems.append("total %r, want %r" % (rows[-1], total))
    print("\n".join(problems))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "csv":
        check_csv(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: invoice_pdfs.py make DIR | csv CSV REPLY")
