#!/usr/bin/python3
"""Scanned inputs for the OCR tests and benchmark.

make DIR [PAGES]  writes into DIR: english.pdf (PAGES A4 pages of English text in DejaVu Sans,
                  default 1), chinese.pdf (one A4 page of Simplified Chinese in WenQuanYi Zen Hei),
                  each typeset with reportlab, rasterised by pdftoppm -r 300 and wrapped by img2pdf,
                  so the pages hold nothing but a picture; turned.pdf is english.pdf with its
                  pictures stored a quarter turn anticlockwise and its pages shown upright by
                  /Rotate 90; english.txt and chinese.txt hold the
                  typeset text; text.pdf is one A4 page of Chinese text kept as text (no picture).
"""
import glob
import os
import subprocess
import sys

ENGLISH = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Searchable documents let readers find every word they remember.",
    "Invoices, letters and contracts are often kept as scanned pages.",
    "Recognition turns those pictures of text back into plain text.",
    "Each line keeps its place so that selection follows the print.",
    "Please return the signed copy before the end of next month.",
    "Meeting notes: budget review on Tuesday, design review Friday.",
    "Temperature readings were stable at twenty one degrees today.",
]
CHINESE = [
    "扫描文档可以通过文字识别变成可以搜索的文件。",
    "我们在每一页上添加看不见的文字层。",
    "读者可以选择复制并查找其中的内容。",
    "今天天气很好，大家一起去公园散步。",
    "请在下个月底之前寄回签好字的合同。",
]


def typeset(path, pages, lines, font, size, leading):
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas
    c = canvas.Canvas(path, pagesize=A4)
    for page in range(pages):
        c.setFont(font, size)
        y = A4[1] - 90
        for i, line in enumerate(lines):
            c.drawString(60, y - leading * i, line)
        if pages > 1:
            c.drawString(60, 80, "Page %d of %d" % (page + 1, pages))
        c.showPage()
    c.save()


def scan(source, target, folder, turned=None):
    stem = os.path.join(folder, os.path.basename(target) + "-scan")
    subprocess.run(["pdftoppm", "-r", "300", "-png", source, stem], check=True)
    images = sorted(glob.glob(stem + "*.png"))
    subprocess.run(["img2pdf", "-o", target] + images, check=True)
    if turned:
        # The same scan stored a quarter turn anticlockwise, shown upright through /Rotate 90.
        import pikepdf
        from PIL import Image
        for image in images:
            picture = Image.open(image)
            picture.rotate(90, expand=True).save(image, dpi=picture.info.get("dpi", (300, 300)))
        subprocess.run(["img2pdf", "-o", turned] + images, check=True)
        with pikepdf.open(turned, allow_overwriting_input=True) as pdf:
            for page in pdf.pages:
                page.obj.Rotate = 90
            pdf.save(turned)
    for image in images:
        os.remove(image)
    os.remove(source)


def make(folder, pages):
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    pdfmetrics.registerFont(TTFont("DejaVu", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    pdfmetrics.registerFont(TTFont("ZenHei", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", subfontIndex=0))
    typeset(os.path.join(folder, "english-src.pdf"), pages, ENGLISH, "DejaVu", 14, 26)
    scan(os.path.join(folder, "english-src.pdf"), os.path.join(folder, "english.pdf"), folder,
         os.path.join(folder, "turned.pdf"))
    typeset(os.path.join(folder, "chinese-src.pdf"), 1, CHINESE, "ZenHei", 20, 36)
    scan(os.path.join(folder, "chinese-src.pdf"), os.path.join(folder, "chinese.pdf"), folder)
    typeset(os.path.join(folder, "text.pdf"), 1, CHINESE, "ZenHei", 20, 36)
    with open(os.path.join(folder, "english.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(ENGLISH) + "\n")
    with open(os.path.join(folder, "chinese.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(CHINESE) + "\n")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    else:
        sys.exit(__doc__)
