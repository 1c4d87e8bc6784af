#!/bin/sh
# Makes tests/fixtures/pdf/office-labels.pdf: a few lines of text that LibreOffice (headless)
# writes with an embedded TrueType subset under a symbolic descriptor, whose codes are the
# subset's own (0 .. n) and reach their glyphs only through the program's (3,0)/(1,0) tables.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../../fixtures/pdf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'Label: Name\nAddress (street)\nfi fl ff 123\n' > "$work/office-labels.txt"
soffice --headless --convert-to pdf --outdir "$work" "$work/office-labels.txt" > /dev/null
cp "$work/office-labels.pdf" "$out/office-labels.pdf"
