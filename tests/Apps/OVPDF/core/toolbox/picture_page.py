#!/usr/bin/python3
"""Fixtures of the picture-edit carry test, made with pikepdf.

picture_page.py make SOURCE OUT JPEG PNG
    OUT: SOURCE's pages with two pictures drawn over page 1 after its own content, the JPEG as
    it is (/OvTestA, 120 x 80 points at 60, 640) and the PNG's pixels Flate-encoded (/OvTestB,
    90 x 60 points at 400, 80).
picture_page.py form SOURCE OUT JPEG
    OUT: SOURCE's pages with the JPEG drawn over pages 1 and 2 inside one form XObject (/OvTestF,
    moved 100 points down by its /Matrix: the picture 120 x 80 points at 60, 540).
picture_page.py replace-form FRAMED OUT JPEG
    OUT: FRAMED with page 1 drawing a copy of /OvTestF whose picture is JPEG: what an edit that
    replaces the picture of page 1 should give (page 2 keeps the original form).
picture_page.py forms SOURCE OUT JPEG
    OUT: SOURCE's pages 1 and 2 with the JPEG inside the form /OvTestF as above, drawn twice over
    page 1 (as it is, then 300 points to the right) and over page 2 inside another form (/OvTestG).
picture_page.py replace-forms FORMS OUT JPEG
    OUT: FORMS with the picture of page 1's second use replaced by JPEG (that use draws a copy of
    /OvTestF), and page 2's (a copy of /OvTestG drawing a copy of /OvTestF).
picture_page.py replace FIXTURE OUT JPEG
    OUT: FIXTURE with /OvTestA's picture replaced by JPEG (the same placement): what an edit that
    replaces picture 1 of page 1 should give.
"""
import sys
import zlib

import pikepdf
from PIL import Image


def jpeg_stream(pdf, path):
    with Image.open(path) as im:
        width, height = im.size
        space = "/DeviceGray" if im.mode == "L" else "/DeviceRGB"
    with open(path, "rb") as f:
        data = f.read()
    return pikepdf.Stream(pdf, data, Type=pikepdf.Name.XObject, Subtype=pikepdf.Name.Image, Width=width,
                          Height=height, ColorSpace=pikepdf.Name(space), BitsPerComponent=8,
                          Filter=pikepdf.Name.DCTDecode)


def flate_stream(pdf, path):
    with Image.open(path) as im:
        rgb = im.convert("RGB")
        width, height = rgb.size
        data = zlib.compress(rgb.tobytes())
    return pikepdf.Stream(pdf, data, Type=pikepdf.Name.XObject, Subtype=pikepdf.Name.Image, Width=width,
                          Height=height, ColorSpace=pikepdf.Name.DeviceRGB, BitsPerComponent=8,
                          Filter=pikepdf.Name.FlateDecode)


def main():
    if sys.argv[1] == "make":
        source, out, jpeg, png = sys.argv[2:6]
        with pikepdf.open(source) as pdf:
            page = pdf.pages[0]
            page.add_resource(jpeg_stream(pdf, jpeg), pikepdf.Name.XObject, pikepdf.Name("/OvTestA"))
            page.add_resource(flate_stream(pdf, png), pikepdf.Name.XObject, pikepdf.Name("/OvTestB"))
            # The page's own content inside q ... Q, so that what it leaves set does not move them.
            page.contents_add(pikepdf.Stream(pdf, b"q\n"), prepend=True)
            page.contents_add(pikepdf.Stream(pdf, b"\nQ\nq 120 0 0 80 60 640 cm /OvTestA Do Q\n"
                                                  b"q 90 0 0 60 400 80 cm /OvTestB Do Q\n"), prepend=False)
            pdf.save(out)
    elif sys.argv[1] == "form":
        source, out, jpeg = sys.argv[2:5]
        with pikepdf.open(source) as pdf:
            page = pdf.pages[0]
            form = pikepdf.Stream(pdf, b"q 120 0 0 80 60 640 cm /Im Do Q", Type=pikepdf.Name.XObject,
                                  Subtype=pikepdf.Name.Form, BBox=[0, 0, 600, 800], Matrix=[1, 0, 0, 1, 0, -100],
                                  Resources=pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im=jpeg_stream(pdf, jpeg))))
            for page in pdf.pages[0:2]:
                page.add_resource(form, pikepdf.Name.XObject, pikepdf.Name("/OvTestF"))
                page.contents_add(pikepdf.Stream(pdf, b"q\n"), prepend=True)
                page.contents_add(pikepdf.Stream(pdf, b"\nQ\n/OvTestF Do\n"), prepend=False)
            pdf.save(out)
    elif sys.argv[1] == "forms":
        source, out, jpeg = sys.argv[2:5]
        with pikepdf.open(source) as pdf:
            del pdf.pages[2:]
            form = pdf.make_indirect(
                pikepdf.Stream(pdf, b"q 120 0 0 80 60 640 cm /Im Do Q", Type=pikepdf.Name.XObject,
                               Subtype=pikepdf.Name.Form, BBox=[0, 0, 600, 800], Matrix=[1, 0, 0, 1, 0, -100],
                               Resources=pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im=jpeg_stream(pdf, jpeg)))))
            outer = pikepdf.Stream(pdf, b"/F Do", Type=pikepdf.Name.XObject, Subtype=pikepdf.Name.Form,
                                   BBox=[0, 0, 600, 800], Resources=pikepdf.Dictionary(
                                       XObject=pikepdf.Dictionary(F=form)))
            draws = [(b"/OvTestF Do q 1 0 0 1 300 0 cm /OvTestF Do Q", "/OvTestF", form),
                     (b"/OvTestG Do", "/OvTestG", outer)]
            for page, (draw, name, xobject) in zip(pdf.pages, draws):
                page.add_resource(xobject, pikepdf.Name.XObject, pikepdf.Name(name))
                page.contents_add(pikepdf.Stream(pdf, b"q\n"), prepend=True)
                page.contents_add(pikepdf.Stream(pdf, b"\nQ\n" + draw + b"\n"), prepend=False)
            pdf.save(out)
    elif sys.argv[1] == "replace-forms":
        framed, out, jpeg = sys.argv[2:5]
        with pikepdf.open(framed) as pdf:
            def swapped(form, key, value):
                copy = pikepdf.Stream(pdf, form.read_bytes())
                for k, v in form.items():
                    if k not in ("/Length", "/Filter", "/DecodeParms"):
                        copy[k] = v
                copy.Resources = pikepdf.Dictionary(XObject=pikepdf.Dictionary({key: value}))
                return pdf.make_indirect(copy)
            first, second = pdf.pages[0], pdf.pages[1]
            form = first.Resources.XObject["/OvTestF"]
            copy = swapped(form, "/Im", jpeg_stream(pdf, jpeg))
            first.add_resource(copy, pikepdf.Name.XObject, pikepdf.Name("/OvTestFe"))
            first.contents_add(pikepdf.Stream(pdf, b"q 1 0 0 1 300 0 cm /OvTestFe Do Q\n"), prepend=False)
            # The second use drawn by the copy alone: the page's own content draws the original there.
            data = first.Contents[-2].read_bytes().replace(b"q 1 0 0 1 300 0 cm /OvTestF Do Q", b"")
            first.Contents[-2].write(data)
            second.Resources.XObject["/OvTestG"] = swapped(second.Resources.XObject["/OvTestG"], "/F", copy)
            pdf.save(out)
    elif sys.argv[1] == "replace-form":
        framed, out, jpeg = sys.argv[2:5]
        with pikepdf.open(framed) as pdf:
            page = pdf.pages[0]
            original = page.Resources.XObject["/OvTestF"]
            copy = pikepdf.Stream(pdf, original.read_bytes())
            for key, value in original.items():
                if key not in ("/Length", "/Filter", "/DecodeParms"):
                    copy[key] = value
            copy.Resources = pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im=jpeg_stream(pdf, jpeg)))
            # Page 1's own resources: the pages may share theirs.
            xobjects = pikepdf.Dictionary({k: v for k, v in page.Resources.XObject.items()})
            xobjects["/OvTestF"] = copy
            resources = pikepdf.Dictionary({k: v for k, v in page.Resources.items()})
            resources.XObject = xobjects
            page.Resources = resources
            pdf.save(out)
    elif sys.argv[1] == "replace":
        fixture, out, jpeg = sys.argv[2:5]
        with pikepdf.open(fixture) as pdf:
            page = pdf.pages[0]
            page.Resources.XObject["/OvTestA"] = jpeg_stream(pdf, jpeg)
            pdf.save(out)
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
