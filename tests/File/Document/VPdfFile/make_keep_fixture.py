#!/usr/bin/python3
"""Writes OUT: two pages holding what an incremental save has to carry over untouched. Page 1 has a
text field, a check box and a radio group of three buttons (one field, three widget kids, each
with its appearance streams), a file attachment annotation and a note with its pop-up; page 2 a
second text field and a radio group of two. The catalog names an embedded file, and the outline
nests three levels deep. With "--filled" as a second argument, OUT is instead the same file with
the fields filled in as the incremental save tests fill them (name "Grace", size "large", agree
checked; /NeedAppearances true), the reference poppler's drawing of a save is compared with.
Run with Debian's python3-reportlab and python3-pikepdf; deterministic."""
import sys

import pikepdf
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas

out = sys.argv[1]
filled = len(sys.argv) > 2 and sys.argv[2] == "--filled"
draft = out + ".draft"

c = canvas.Canvas(draft, pagesize=A4, invariant=1, pageCompression=1)
c.setTitle("Keep fixture")
c.drawString(72, 800, "Page one: forms and attachments")
c.bookmarkPage("p1")
c.addOutlineEntry("Chapter 1", "p1", level=0)
form = c.acroForm
form.textfield(name="name", value="Ada", x=72, y=700, width=200, height=20)
form.checkbox(name="agree", checked=False, x=72, y=660, size=16)
form.radio(name="size", value="small", selected=True, x=72, y=620, size=16)
form.radio(name="size", value="medium", selected=False, x=100, y=620, size=16)
form.radio(name="size", value="large", selected=False, x=128, y=620, size=16)
c.showPage()
c.drawString(72, 800, "Page two: more fields")
for key in ("s11", "d111", "c2"):
    c.bookmarkPage(key)
c.addOutlineEntry("Section 1.1", "s11", level=1)
c.addOutlineEntry("Detail 1.1.1", "d111", level=2)
c.addOutlineEntry("Chapter 2", "c2", level=0)
form = c.acroForm
form.textfield(name="city", value="Basel", x=72, y=700, width=200, height=20)
form.radio(name="tone", value="dark", selected=False, x=72, y=660, size=16)
form.radio(name="tone", value="light", selected=True, x=100, y=660, size=16)
c.showPage()
c.save()

pdf = pikepdf.open(draft)
spec = pikepdf.AttachedFileSpec(pdf, b"attached bytes\n", filename="notes.txt", mime_type="text/plain")
pdf.attachments["notes.txt"] = spec
page = pdf.pages[0]
attachment = pdf.make_indirect(pikepdf.Dictionary(
    Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.FileAttachment, Rect=[300, 700, 320, 720],
    FS=spec.obj, Contents=pikepdf.String("notes.txt"), Name=pikepdf.Name.PushPin))
note = pdf.make_indirect(pikepdf.Dictionary(
    Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Text, Rect=[300, 600, 320, 620],
    Contents=pikepdf.String("a note"), T=pikepdf.String("Tester"), NM=pikepdf.String("note-1")))
popup = pdf.make_indirect(pikepdf.Dictionary(
    Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Popup, Rect=[330, 560, 480, 620], Parent=note))
note.Popup = popup
page.Annots.append(attachment)
page.Annots.append(note)
page.Annots.append(popup)
if filled:
    pdf.Root.AcroForm.NeedAppearances = True
    for field in pdf.Root.AcroForm.Fields:
        name = str(field.get("/T", ""))
        if name == "name":
            field.V = pikepdf.String("Grace")
        elif name == "agree":
            field.V = field.AS = pikepdf.Name("/Yes")
        elif name == "size":
            field.V = pikepdf.Name("/large")
            for kid in field.Kids:
                kid.AS = pikepdf.Name("/large") if "/large" in kid.AP.N.keys() else pikepdf.Name.Off
pdf.save(out, static_id=True, object_stream_mode=pikepdf.ObjectStreamMode.disable)
import os
os.remove(draft)
