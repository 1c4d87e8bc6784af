#!/usr/bin/env python3
"""Reads a DOCX with python-docx for OfficeDocxTest: the title and creator, the style names, each
paragraph's style and runs (text, bold, italic, underline, size in points, colour), and the tables.
"""
import sys

import docx


def flag(value):
    return 1 if value else 0


def main():
    document = docx.Document(sys.argv[1])
    lines = [f"title={document.core_properties.title}", f"creator={document.core_properties.author}"]
    lines.append("styles=" + ",".join(style.name for style in document.styles))
    for paragraph in document.paragraphs:
        if not paragraph.runs:
            continue
        fields = [paragraph.style.name]
        for run in paragraph.runs:
            font = run.font
            fields.append(run.text)
            fields.append(f"b{flag(run.bold)},i{flag(run.italic)},u{flag(run.underline)},"
                          f"sz{font.size.pt},c{font.color.rgb}")
        lines.append("p=" + "|".join(fields))
    for table in document.tables:
        lines.append("table=" + ";".join(",".join(cell.text for cell in row.cells) for row in table.rows))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
