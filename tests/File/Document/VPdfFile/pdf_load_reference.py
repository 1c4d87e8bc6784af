#!/usr/bin/python3
"""Reference facts of PDF files for the loader tests, one JSON array on standard output.

usage: pdf_load_reference.py [--password P] FILE...

Per file: pdfinfo (-box -rawdates -enc UTF-8 over every page) gives the page count, each page's
crop box and rotation, the /Info strings and whether the file is encrypted; `mutool show FILE
outline` gives the outline titles, levels and target pages; pikepdf gives the form fields (terminal
fields of the AcroForm tree with their full names, types and values); `qpdf --json` gives the
subtypes of each page's annotations whose rectangle has an area. A tool that fails leaves its keys out.
"""
import json
import re
import subprocess
import sys

INFO_KEYS = ["Title", "Author", "Subject", "Keywords", "Creator", "Producer", "CreationDate", "ModDate"]


def run(argv):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None


def pdfinfo(path, password):
    pw = ["-upw", password] if password else []
    head = run(["pdfinfo", "-rawdates", "-enc", "UTF-8"] + pw + [path])
    if head is None:
        return {}
    out = {"info": {}}
    for line in head.splitlines():
        key, _, value = line.partition(":")
        value = value.strip()
        if key in INFO_KEYS:
            out["info"][key] = value
        elif key == "Pages":
            out["pages"] = int(value)
        elif key == "Encrypted":
            out["encrypted"] = value.startswith("yes")
    count = out.get("pages", 0)
    if count:
        boxes = run(["pdfinfo", "-box", "-f", "1", "-l", str(count)] + pw + [path]) or ""
        pages = [{} for _ in range(count)]
        for line in boxes.splitlines():
            m = re.match(r"Page\s+(\d+)\s+(CropBox|rot):\s+(.*)$", line)
            if not m or not (1 <= int(m.group(1)) <= count):
                continue
            page = pages[int(m.group(1)) - 1]
            if m.group(2) == "rot":
                page["rotation"] = int(float(m.group(3)))
            else:
                x1, y1, x2, y2 = (float(v) for v in m.group(3).split())
                page["width"] = abs(x2 - x1)
                page["height"] = abs(y2 - y1)
        out["page_list"] = pages
    return out


def outline(path, password):
    pw = ["-p", password] if password else []
    text = run(["mutool", "show"] + pw + [path, "outline"])
    if text is None:
        return None
    entries = []
    for line in text.splitlines():
        m = re.match(r'^([|+\-\t]*?)"(.*)"\t(.*)$', line)
        if not m:
            continue
        level = m.group(1).count("\t") - 1
        target = re.match(r"#page=(\d+)", m.group(3))
        entries.append({"title": m.group(2), "level": level,
                        "page": int(target.group(1)) - 1 if target else -1})
    return entries


def fields(path, password):
    try:
        import pikepdf
    except ImportError:
        return None
    try:
        pdf = pikepdf.open(path, password=password or "")
    except Exception:
        return None
    out = []

    def text(value):
        if isinstance(value, pikepdf.Name):
            return str(value)[1:]
        if isinstance(value, pikepdf.String):
            return str(value)
        return ""

    def walk(items, parent, ftype, depth):
        if depth >= 13:
            return
        for node in items:
            if not isinstance(node, pikepdf.Dictionary):
                continue
            partial = text(node.get("/T")) if "/T" in node else ""
            name = parent + "." + partial if parent and partial else parent or partial
            kind = text(node.get("/FT")) if "/FT" in node else ftype
            kids = node.get("/Kids")
            if isinstance(kids, pikepdf.Array) and any(isinstance(k, pikepdf.Dictionary) and "/T" in k for k in kids):
                walk(kids, name, kind, depth + 1)
                continue
            if not name:
                continue
            value = node.get("/V") if "/V" in node else node.get("/DV")
            out.append({"name": name, "type": kind or "Tx", "value": text(value) if value is not None else ""})

    root = pdf.Root
    if "/AcroForm" in root and "/Fields" in root.AcroForm:
        walk(root.AcroForm.Fields, "", "Tx", 0)
    return out


def annotations(path, password):
    pw = ["--password=" + password] if password else []
    text = run(["qpdf", "--json=2", "--json-key=pages", "--json-key=qpdf"] + pw + [path])
    if text is None:
        return None
    try:
        data = json.loads(text)
    except ValueError:
        return None
    objects = data["qpdf"][1]
    def resolve(value):
        for _ in range(16):
            if not (isinstance(value, str) and value.endswith(" R")):
                break
            value = objects.get("obj:" + value, {}).get("value")
        return value

    def has_area(rect):
        # Annotations whose rectangle has no area are not imported.
        if not isinstance(rect, list) or len(rect) < 4:
            return False
        v = [resolve(x) for x in rect[:4]]
        v = [float(x) if isinstance(x, (int, float)) else 0.0 for x in v]
        return abs(v[2] - v[0]) > 0 and abs(v[3] - v[1]) > 0

    pages = []
    for page in data["pages"]:
        dictionary = resolve(page.get("object"))
        annots = resolve(dictionary.get("/Annots")) if isinstance(dictionary, dict) else None
        kinds = []
        for ref in annots if isinstance(annots, list) else []:
            obj = resolve(ref)
            subtype = resolve(obj.get("/Subtype", "")) if isinstance(obj, dict) else ""
            if not has_area(resolve(obj.get("/Rect")) if isinstance(obj, dict) else None):
                continue
            kinds.append(subtype[1:] if isinstance(subtype, str) and subtype.startswith("/") else "")
        pages.append(kinds)
    return pages


def main(argv):
    password = None
    files = []
    i = 0
    while i < len(argv):
        if argv[i] == "--password" and i + 1 < len(argv):
            password = argv[i + 1]
            i += 2
            continue
        files.append(argv[i])
        i += 1
    result = []
    for path in files:
        entry = {"path": path}
        entry.update(pdfinfo(path, password))
        for key, fn in (("outline", outline), ("fields", fields), ("annotations", annotations)):
            value = fn(path, password)
            if value is not None:
                entry[key] = value
        result.append(entry)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
