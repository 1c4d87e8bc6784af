#!/usr/bin/env python3
"""Reads an XLSX with openpyxl for OfficeXlsxTest: one line per cell,
"sheet!coordinate type cached formula", where type and cached come from the cached values
(data_only) and formula is the stored formula or "-". Values are printed with repr.
"""
import sys

import openpyxl


def main():
    path = sys.argv[1]
    cached = openpyxl.load_workbook(path, data_only=True)
    stored = openpyxl.load_workbook(path, data_only=False)
    lines = []
    for sheet in cached.worksheets:
        formulas = stored[sheet.title]
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                formula = formulas[cell.coordinate].value
                formula = formula if isinstance(formula, str) and formula.startswith("=") else "-"
                lines.append(f"{sheet.title}!{cell.coordinate} {cell.data_type} {cell.value!r} {formula}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
