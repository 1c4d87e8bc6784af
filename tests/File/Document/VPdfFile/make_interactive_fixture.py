#!/usr/bin/python3
"""Writes OUT (the loader tests make it in a temporary folder): three pages with AcroForm fields (text fields, check
boxes, a radio group, a list box and a combo box, one read-only), links (a URI, a javascript: URI
and a jump to page 3), a nested outline with explicit destinations, and a second page in landscape
rotated by 90 degrees. Run with Debian's python3-reportlab; the output is deterministic."""
import sys

from reportlab.lib.pagesizes import A4, letter, landscape
from reportlab.pdfgen import canvas

out = sys.argv[1]

c = canvas.Canvas(out, pagesize=letter, invariant=1, pageCompression=1)
c.setTitle("Interactive fixture")
c.setAuthor("Velmor tests")
c.setSubject("forms, links and outline")

c.bookmarkPage("p1", fit="XYZ", top=700)
c.drawString(72, 720, "Page one: form fields")
form = c.acroForm
form.textfield(name="name", value="Ada", x=72, y=640, width=200, height=20)
form.textfield(name="city", value="Basel", x=72, y=600, width=200, height=20, fieldFlags="readOnly")
form.checkbox(name="agree", checked=True, x=72, y=560, size=16)
form.checkbox(name="spam", checked=False, x=100, y=560, size=16)
form.radio(name="size", value="small", selected=False, x=72, y=520, size=16)
form.radio(name="size", value="large", selected=True, x=100, y=520, size=16)
form.listbox(name="colour", value="green", options=["red", "green", "blue"], x=72, y=440, width=120, height=60)
form.choice(name="fruit", value="pear", options=["apple", "pear"], x=220, y=440, width=120, height=20)
c.linkURL("https://example.org/a?b=c", (72, 380, 272, 400), relative=0)
c.linkURL("javascript:alert(1)", (72, 340, 272, 360), relative=0)
c.linkAbsolute("to page three", "p3", (72, 300, 272, 320))
c.showPage()

c.setPageSize(landscape(A4))
c.setPageRotation(90)
c.bookmarkPage("p2", fit="XYZ", top=500)
c.drawString(72, 500, "Page two: landscape")
c.showPage()

c.setPageSize(letter)
c.bookmarkPage("p3", fit="XYZ", top=600)
c.drawString(72, 600, "Page three")
c.showPage()

c.addOutlineEntry("Chapter one", "p1", level=0)
c.addOutlineEntry("Section 1.1", "p2", level=1)
c.addOutlineEntry("Deep 1.1.1", "p3", level=2)
c.addOutlineEntry("Chapter two", "p3", level=0, closed=True)
c.save()
