#!/usr/bin/env bash
# Peak memory of the tool box's whole-file operations on a large scan, ours against qpdf's, each
# run under /usr/bin/time -v (maximum resident set size, wall clock), by turns.
#
#   bench/scan_memory.sh [OVPDF_TOOLBOX] [TURNS]
#
# The scan (about 430 MB: 760 A4 pages, each its own ~565 KB grey JPEG, see make_scan.py) is made
# once under /tmp/velmor-bench-scan-memory. Merge: the scan and a 2-page document; compress: the
# scan alone (ours lossless, qpdf --object-streams=generate --recompress-flate
# --compression-level=9). bench/save_memory.sh measures the application's Save As.
set -euo pipefail
cd "$(dirname "$0")/.."
toolbox="${1:-build/release/tools/ovpdf-toolbox}"
turns="${2:-3}"
dir=/tmp/velmor-bench-scan-memory
scan="$dir/scan.pdf"
small=/usr/share/texlive/texmf-dist/doc/latex/base/usrguide.pdf
for tool in convert qpdf /usr/bin/time /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "scan_memory: $tool missing" >&2; exit 77; }
done
[ -x "$toolbox" ] || { echo "scan_memory: $toolbox not built (cmake --build build/release --target ovpdf-toolbox)" >&2; exit 77; }
[ -s "$small" ] || { echo "scan_memory: $small missing (texlive-latex-base-doc)" >&2; exit 77; }
mkdir -p "$dir"
if [ ! -s "$scan" ]; then
    convert -size 2000x2800 plasma:grey40-grey90 -colorspace Gray -quality 80 "$dir/page.jpg"
    /usr/bin/python3 bench/make_scan.py "$scan" 760 "$dir/page.jpg"
fi
qpdf --empty --pages "$small" 1-2 -- "$dir/small.pdf"
printf '{"input_paths":"%s|%s"}' "$scan" "$dir/small.pdf" >"$dir/merge.json"
printf '{"input_path":"%s"}' "$scan" >"$dir/compress.json"

# "<peak MiB> <seconds>" of one command.
measure() {
    /usr/bin/time -v "$@" >"$dir/out.txt" 2>"$dir/time.txt" || { cat "$dir/out.txt" "$dir/time.txt" >&2; exit 1; }
    awk '/Maximum resident set size/ {kb=$NF} /Elapsed \(wall clock\)/ {n=split($NF,t,":"); s=t[n]+(n>1?t[n-1]*60:0)} END {printf "%.1f %.2f\n", kb/1024, s}' "$dir/time.txt"
}

echo "scan: $(stat -c %s "$scan") bytes"
for turn in $(seq "$turns"); do
    for op in merge compress; do
        rm -f "$dir/ours.pdf" "$dir/qpdf.pdf"
        ours=$(measure "$toolbox" "$op" "$dir/$op.json" "$dir/ours.pdf")
        grep -q '"ok":true' "$dir/out.txt" || { echo "$op failed: $(cat "$dir/out.txt")" >&2; exit 1; }
        if [ "$op" = merge ]; then
            ref=$(measure qpdf --empty --pages "$scan" "$dir/small.pdf" -- "$dir/qpdf.pdf")
        else
            ref=$(measure qpdf --object-streams=generate --recompress-flate --compression-level=9 "$scan" "$dir/qpdf.pdf")
        fi
        echo "turn $turn $op: ours ${ours% *} MiB ${ours#* } s ($(stat -c %s "$dir/ours.pdf") bytes) | qpdf ${ref% *} MiB ${ref#* } s ($(stat -c %s "$dir/qpdf.pdf") bytes)"
    done
done
