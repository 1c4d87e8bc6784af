#!/usr/bin/env python3
"""A small Open Packaging Conventions check of an office package (ECMA-376 Part 2).

Usage: opc_check.py PACKAGE. Checks that no part name starts with a slash, that every Override of
[Content_Types].xml names a part that exists, that every part has a content type (an Override or a
Default for its extension), that every relationship target inside the package exists, and that the
relationship ids of each relationships part run rId1, rId2, ... Prints the problems; exit 1 if any.
"""
import posixpath
import sys
import xml.etree.ElementTree as ET
import zipfile

CT = "{http://schemas.openxmlformats.org/package/2006/content-types}"
REL = "{http://schemas.openxmlformats.org/package/2006/relationships}"


def main():
    problems = []
    with zipfile.ZipFile(sys.argv[1]) as package:
        names = package.namelist()
        parts = set(names)
        for name in names:
            if name.startswith("/"):
                problems.append(f"part name with a leading slash: {name}")
        types = ET.fromstring(package.read("[Content_Types].xml"))
        defaults = {d.get("Extension").lower() for d in types.findall(CT + "Default")}
        overrides = {o.get("PartName") for o in types.findall(CT + "Override")}
        for part_name in overrides:
            if part_name.lstrip("/") not in parts:
                problems.append(f"Override for a missing part: {part_name}")
        for name in names:
            if name == "[Content_Types].xml":
                continue
            extension = name.rsplit(".", 1)[-1].lower() if "." in name else ""
            if "/" + name not in overrides and extension not in defaults:
                problems.append(f"no content type: {name}")
        for name in names:
            if not name.endswith(".rels"):
                continue
            folder = posixpath.dirname(posixpath.dirname(name))  # the source part's folder
            relationships = ET.fromstring(package.read(name)).findall(REL + "Relationship")
            for i, rel in enumerate(relationships, 1):
                if rel.get("Id") != f"rId{i}":
                    problems.append(f"{name}: id {rel.get('Id')} where rId{i} was expected")
                if rel.get("TargetMode") == "External":
                    continue
                target = posixpath.normpath(posixpath.join(folder, rel.get("Target")))
                if target not in parts:
                    problems.append(f"{name}: target {rel.get('Target')} ({target}) is missing")
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
