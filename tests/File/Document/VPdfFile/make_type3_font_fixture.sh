#!/bin/sh
# Makes tests/fixtures/pdf/tex-bitmap-fonts.pdf: a short plain TeX page whose fonts dvips takes as
# bitmaps (its font map emptied, so the PK fonts at 600 dpi are used), which ps2pdf writes as Type 3
# fonts whose glyph procedures are CCITT-coded image masks under a y-down /FontMatrix.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../../fixtures/pdf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > page.tex <<'TEX'
\hsize=4.5in \vsize=3in \parindent=0pt \nopagenumbers
{\bf Bitmap fonts.} The quick brown fox jumps over the lazy dog; fifty-five
{\it italic} words, {\tt typewriter text}, and $x^2+y_1=\sum_i z_i\over 2$.
\bigskip
Affine flows: $\int_0^1 f(t)\,dt \le \sqrt{a+b}$, quoted ``like this'' and (parenthesised).
\bye
TEX
tex -interaction=batchmode page.tex > /dev/null
: > empty.map
dvips -q -u empty.map -D 600 -T 5in,2in -O -0.6in,-0.6in -o page.ps page.dvi
ps2pdf -dEPSCrop page.ps page.pdf
cp page.pdf "$out/tex-bitmap-fonts.pdf"
