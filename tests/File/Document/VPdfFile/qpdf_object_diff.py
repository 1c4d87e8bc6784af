#!/usr/bin/python3
"""Compares the objects of two PDF files as qpdf --json shows them (the trailer aside) and prints
one line per difference: "changed N G R", "removed N G R" or "added N G R". Used to check that an
incremental save rewrote exactly the objects it had to."""
import json
import subprocess
import sys


def objects(path):
    out = subprocess.run(["qpdf", "--json", "--json-key=qpdf", path], check=True, capture_output=True).stdout
    found = json.loads(out)["qpdf"][1]
    return {key[4:]: value for key, value in found.items() if key.startswith("obj:")}


before, after = objects(sys.argv[1]), objects(sys.argv[2])
for key in sorted(set(before) | set(after), key=lambda k: int(k.split()[0])):
    if key not in after:
        print("removed", key)
    elif key not in before:
        print("added", key)
    elif before[key] != after[key]:
        print("changed", key)
