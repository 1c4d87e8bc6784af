#!/usr/bin/env python3
"""Writes the benchmark's workbook with openpyxl in write-only mode: ROWS rows of 10 cells, odd
columns numbers and even columns texts (a few hundred distinct), like BenchOfficeXlsx's own."""
import sys

import openpyxl


def main():
    rows, out = int(sys.argv[1]), sys.argv[2]
    book = openpyxl.Workbook(write_only=True)
    sheet = book.create_sheet("Page_1")
    for r in range(rows):
        sheet.append([(r * 10 + c) * 0.25 if c % 2 else f"item {(r * 10 + c) % 397}" for c in range(10)])
    book.save(out)


if __name__ == "__main__":
    main()
