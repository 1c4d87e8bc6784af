#!/usr/bin/env bash
# Makes the seeds of the pdfxref fuzz target: a few small files of qpdf's test suite (Apache 2.0,
# from the shared PDF corpus) and two rewritten by qpdf with object streams and linearisation.
set -euo pipefail
cd "$(dirname "$0")/.."
src=../shared/corpus/pdf/qpdf
out=fuzz/corpus/pdfxref
mkdir -p "$out"
for f in minimal lin0 good2 bad5 bad9; do
    install -m 644 "$src/$f.pdf" "$out/qpdf-$f.pdf"
done
qpdf --object-streams=generate --compress-streams=y "$src/minimal.pdf" "$out/objstm-minimal.pdf"
qpdf --object-streams=generate --compress-streams=y --linearize "$src/good2.pdf" "$out/objstm-lin-good2.pdf"
