#!/usr/bin/python3
"""Checks SVG files written by the renderer: each must parse as XML and use only the elements and
attributes the renderer writes, with no event handlers, scripts or outside references. Prints one
line per file: "ok" or the first fault, then each text element's content as JSON.

usage: svg_check.py FILE...
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"
ELEMENTS = {"svg", "g", "rect", "path", "image", "text", "line", "title", "defs", "use", "clipPath",
            "linearGradient", "radialGradient", "stop", "mask"}
# A glyph's outline, defined once per page and used where the glyph stands.
GLYPH_REFERENCE = re.compile(r"#p[0-9]+g[0-9]+")
# A page's clipping region, defined once and named by the items drawn in it, a path's gradient, or a
# group's soft mask.
CLIP_ID = re.compile(r"pc[0-9]+([kfg][0-9]+|m[0-9]+k[0-9])")
CLIP_REFERENCE = re.compile(r"url\(#pc[0-9]+[kf][0-9]+\)")
GRADIENT_REFERENCE = re.compile(r"url\(#pc[0-9]+g[0-9]+\)")
MASK_REFERENCE = re.compile(r"url\(#pc[0-9]+m[0-9]+k[0-9]\)")
ATTRIBUTES = {
    "viewBox", "width", "height", "data-page", "style", "transform", "x", "y", "fill", "d", "stroke",
    "stroke-width", "stroke-linecap", "href", "preserveAspectRatio", "font-size", "font-family",
    "font-weight", "{http://www.w3.org/XML/1998/namespace}space", "class", "data-annot-id", "rx",
    "fill-opacity", "x1", "y1", "x2", "y2", "textLength", "lengthAdjust", "font-style", "overflow", "id",
    "clip-path", "clipPathUnits", "clip-rule", "fill-rule", "stroke-opacity", "image-rendering",
    "gradientUnits", "gradientTransform", "spreadMethod", "fx", "fy", "cx", "cy", "r", "offset", "stop-color",
    "stop-opacity", "opacity", "mask", "maskUnits",
}


def check(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        return "not XML: %s" % e, []
    texts = []
    for element in root.iter():
        tag = element.tag
        if not tag.startswith(NS) or tag[len(NS):] not in ELEMENTS:
            return "element %s" % tag, texts
        for name, value in element.attrib.items():
            if name not in ATTRIBUTES:
                return "attribute %s on %s" % (name, tag), texts
            if name == "fill" and value.startswith("url(") and not GRADIENT_REFERENCE.fullmatch(value):
                return "fill %s" % value[:40], texts
            if name == "clip-path" and not CLIP_REFERENCE.fullmatch(value):
                return "clip-path %s" % value[:40], texts
            if name == "mask" and not MASK_REFERENCE.fullmatch(value):
                return "mask %s" % value[:40], texts
            if name == "id" and not GLYPH_REFERENCE.fullmatch("#" + value) and not CLIP_ID.fullmatch(value):
                return "id %s" % value[:40], texts
            if name == "href" and not value.startswith("data:image/") and not (
                    tag == NS + "use" and GLYPH_REFERENCE.fullmatch(value)):
                return "href %s" % value[:40], texts
        if tag[len(NS):] in ("text", "title") and element.text:
            texts.append(element.text)
    return "ok", texts


def main():
    for path in sys.argv[1:]:
        verdict, texts = check(path)
        print(json.dumps({"file": path, "verdict": verdict, "texts": texts}))


if __name__ == "__main__":
    main()
