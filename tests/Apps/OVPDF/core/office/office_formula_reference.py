#!/usr/bin/env python3
"""Reference values of generated spreadsheet formulas, for OfficeFormulaTest.

Usage: office_formula_reference.py WORKDIR COUNT

Writes one workbook with openpyxl: numbers in A1:F30, G1:G30 left empty, and COUNT formulas in
column J, drawn (seeded, so the same every run) from the subset that this evaluator and the
spreadsheet programs compute alike: numbers, + - * / with parentheses, unary minus, references to
number cells, empty cells only as arithmetic operands and never as divisors, ranges that hold a
number, SUM/COUNT/AVERAGE/MIN/MAX over numbers, number-cell references and ranges, and IF with a
numeric comparison. LibreOffice Calc (through UNO, calculateAll) and Gnumeric (ssconvert --recalc)
compute the workbook. Prints "N row column value" per number cell, then
"F row column libreoffice gnumeric formula" per formula (zero-based rows and columns).
Exit 3 when a Python module is missing, 1 when a program fails.
"""
import os
import random
import subprocess
import sys
import time

try:
    import openpyxl
    import uno
    from com.sun.star.beans import PropertyValue
except ImportError as error:
    print(f"python module missing: {error}", file=sys.stderr)
    sys.exit(3)

ROWS, NUMBER_COLUMNS, EMPTY_COLUMN, FORMULA_COLUMN = 30, 6, 6, 9


def column_name(column):
    return chr(ord("A") + column)


def make_numbers(rng):
    values = {}
    for row in range(ROWS):
        for column in range(NUMBER_COLUMNS):
            kind = rng.random()
            if kind < 0.4:
                value = float(rng.randint(-50, 50))
            elif kind < 0.9:
                value = rng.randint(-10000, 10000) / 100.0
            else:
                value = rng.randint(-10**6, 10**6) / 7.0
            values[(row, column)] = value
    return values


class Generator:
    def __init__(self, rng, values):
        self.rng = rng
        self.values = values

    def literal(self, nonzero=False):
        while True:
            if self.rng.random() < 0.5:
                text = str(self.rng.randint(0, 99))
            else:
                text = f"{self.rng.randint(0, 999)}.{self.rng.randint(0, 99):02d}"
            if not nonzero or float(text) != 0.0:
                return text

    def number_ref(self, nonzero=False):
        while True:
            row, column = self.rng.randrange(ROWS), self.rng.randrange(NUMBER_COLUMNS)
            if nonzero and self.values[(row, column)] == 0.0:
                continue
            name = f"{column_name(column)}{row + 1}"
            choice = self.rng.random()
            if choice < 0.1:
                name = "$" + column_name(column) + "$" + str(row + 1)
            elif choice < 0.2:
                name = name.lower()
            return name

    def empty_ref(self):
        return f"{column_name(EMPTY_COLUMN)}{self.rng.randrange(ROWS) + 1}"

    def range_ref(self):
        # Always includes a number column, so the range holds a number.
        c1 = self.rng.randrange(NUMBER_COLUMNS)
        c2 = self.rng.randrange(NUMBER_COLUMNS + 1)
        r1, r2 = self.rng.randrange(ROWS), self.rng.randrange(ROWS)
        return f"{column_name(c1)}{r1 + 1}:{column_name(c2)}{r2 + 1}"

    def aggregate(self):
        name = self.rng.choice(["SUM", "COUNT", "AVERAGE", "MIN", "MAX"])
        args = []
        for _ in range(self.rng.randint(1, 4)):
            pick = self.rng.random()
            if pick < 0.4:
                args.append(self.range_ref())
            elif pick < 0.7:
                args.append(self.number_ref())
            else:
                args.append(self.literal())
        return f"{name}({','.join(args)})"

    def condition(self, depth):
        op = self.rng.choice(["=", "<>", "<", ">", "<=", ">="])
        left, right = self.expression(depth + 1, allow_if=False), self.expression(depth + 1, allow_if=False)
        if op == "=" and self.rng.random() < 0.5:
            right = left  # make equality hold now and then
        return f"{left}{op}{right}"

    def operand(self, depth, allow_if):
        pick = self.rng.random()
        if depth >= 3 or pick < 0.25:
            return self.literal()
        if pick < 0.5:
            return self.number_ref()
        if pick < 0.58:
            return self.empty_ref()
        if pick < 0.68:
            return "-" + self.operand(depth + 1, allow_if)
        if pick < 0.8:
            return "(" + self.expression(depth + 1, allow_if) + ")"
        if pick < 0.92 or not allow_if:
            return self.aggregate()
        a = self.expression(depth + 1, allow_if)
        b = self.expression(depth + 1, allow_if)
        return f"IF({self.condition(depth)},{a},{b})"

    def expression(self, depth=0, allow_if=True):
        text = self.operand(depth, allow_if)
        for _ in range(self.rng.randint(0, 3 if depth == 0 else 1)):
            op = self.rng.choice(["+", "-", "*", "/"])
            if op == "/":
                divisor = self.literal(True) if self.rng.random() < 0.5 else self.number_ref(True)
                text += "/" + divisor
            else:
                text += op + self.operand(depth + 1, allow_if)
        return text


def libreoffice_values(path, cells, workdir):
    profile = os.path.join(workdir, "lo-profile")
    pipe = f"ovpdf_formula_{os.getpid()}"
    office = subprocess.Popen(
        ["soffice", "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
         f"-env:UserInstallation=file://{profile}", f"--accept=pipe,name={pipe};urp;"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        context = None
        deadline = time.monotonic() + 120
        while context is None:
            try:
                context = resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
            except Exception:
                if time.monotonic() > deadline or office.poll() is not None:
                    raise RuntimeError("LibreOffice did not start")
                time.sleep(0.2)
        desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
        hidden = PropertyValue()
        hidden.Name, hidden.Value = "Hidden", True
        document = desktop.loadComponentFromURL(uno.systemPathToFileUrl(path), "_blank", 0, (hidden,))
        document.calculateAll()
        sheet = document.Sheets.getByIndex(0)
        values = [sheet.getCellByPosition(column, row).getValue() for row, column in cells]
        document.close(True)
        try:
            desktop.terminate()
        except Exception:
            pass  # the bridge goes down with the office
        return values
    finally:
        try:
            office.wait(timeout=30)
        except subprocess.TimeoutExpired:
            office.kill()
            office.wait()


def gnumeric_values(path, cells, workdir):
    out = os.path.join(workdir, "gnumeric.xlsx")
    run = subprocess.run(["ssconvert", "--recalc", path, out], capture_output=True)
    if run.returncode != 0:
        raise RuntimeError("ssconvert failed: " + run.stderr.decode("utf-8", "replace"))
    book = openpyxl.load_workbook(out, data_only=True)
    sheet = book.worksheets[0]
    return [float(sheet.cell(row=row + 1, column=column + 1).value or 0) for row, column in cells]


def main():
    workdir, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20261215)
    values = make_numbers(rng)
    generator = Generator(rng, values)
    formulas = [generator.expression() for _ in range(count)]

    book = openpyxl.Workbook()
    sheet = book.active
    for (row, column), value in values.items():
        sheet.cell(row=row + 1, column=column + 1, value=value)
    cells = []
    for i, formula in enumerate(formulas):
        sheet.cell(row=i + 1, column=FORMULA_COLUMN + 1, value="=" + formula)
        cells.append((i, FORMULA_COLUMN))
    path = os.path.join(workdir, "formulas.xlsx")
    book.save(path)

    try:
        libreoffice = libreoffice_values(path, cells, workdir)
        gnumeric = gnumeric_values(path, cells, workdir)
    except RuntimeError as error:
        print(error, file=sys.stderr)
        sys.exit(1)

    lines = [f"N {row} {column} {value!r}" for (row, column), value in sorted(values.items())]
    for (row, column), formula, lo, gn in zip(cells, formulas, libreoffice, gnumeric):
        lines.append(f"F {row} {column} {lo!r} {gn!r} {formula}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
