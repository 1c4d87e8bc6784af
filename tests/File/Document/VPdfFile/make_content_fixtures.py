#!/usr/bin/python3
# Writes the content-interpreter test fixtures into the folder given as the only argument:
#   shapes.pdf  text in two standard fonts (accented WinAnsi text included), lines, a filled
#               rectangle, a circle and a form XObject
#   invisible.pdf  text drawn in render mode 3, as OCR layers are
import sys
from reportlab.pdfgen import canvas

out = sys.argv[1]

c = canvas.Canvas(out + "/shapes.pdf", pagesize=(612, 792))
c.setFont("Helvetica", 14)
c.drawString(72, 700, "Hello world")
c.setFont("Times-Roman", 10)
c.drawString(100, 650, "Caf\u00e9 na\u00efve \u20ac5 \u201cquoted\u201d")
c.setLineWidth(2)
c.line(72, 600, 300, 600)
c.setFillColorRGB(1, 0, 0)
c.rect(80, 500, 100, 50, fill=1)
c.circle(300, 400, 30)
c.beginForm("box")
c.setFont("Helvetica", 9)
c.drawString(10, 10, "in a form")
c.rect(0, 0, 50, 20)
c.endForm()
c.translate(200, 200)
c.doForm("box")
c.save()

c = canvas.Canvas(out + "/invisible.pdf", pagesize=(300, 300))
t = c.beginText(20, 250)
t.setFont("Helvetica", 12)
t.setTextRenderMode(3)
t.textLine("hidden layer")
t.setTextRenderMode(0)
t.textLine("shown")
c.drawText(t)
c.save()
