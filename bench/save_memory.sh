#!/usr/bin/env bash
# Peak memory of a whole-document Save As of a large scan, ours against qpdf's rewrite, each run
# under /usr/bin/time -v (maximum resident set size, wall clock), by turns.
#
#   bench/save_memory.sh [PDFPROBE] [TURNS]
#
# The scan (about 427 MB: 300 A4 pages at 300 dpi, one grey JPEG page wrapped by img2pdf) is made
# once under /tmp/velmor-bench-save-scan. Our side is pdfprobe's scripted session: open the scan,
# add a note to page 1, Save As; it is the same code as the application's save. The open alone is
# measured as well, so that the save's own share shows. qpdf rewrites the file (qpdf IN OUT).
set -euo pipefail
cd "$(dirname "$0")/.."
probe="${1:-build/release/tools/pdfprobe}"
turns="${2:-3}"
dir=/tmp/velmor-bench-save-scan
scan="$dir/scan.pdf"
for tool in img2pdf convert qpdf /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "save_memory: $tool missing" >&2; exit 77; }
done
[ -x "$probe" ] || { echo "save_memory: $probe not built (cmake --build build/release --target pdfprobe)" >&2; exit 77; }
mkdir -p "$dir"
if [ ! -s "$scan" ]; then
    convert -size 2480x3508 plasma:grey50-grey90 -colorspace Gray -quality 90 "$dir/page.jpg"
    pages=()
    for _ in $(seq 300); do pages+=("$dir/page.jpg"); done
    img2pdf --output "$scan.part" "${pages[@]}"
    mv "$scan.part" "$scan"
fi
# The store's size limit raised to its highest for the scan.
mkdir -p "$dir/data"
sed 's/"max_file_size_mb":[0-9]*/"max_file_size_mb":2048/' "$dir/data/ovpdf_config.json" >"$dir/config.part" 2>/dev/null ||
    printf '{"max_file_size_mb":2048,"remember_opened_files":false}' >"$dir/config.part"
mv "$dir/config.part" "$dir/data/ovpdf_config.json"
printf '{"op":"open","path":"%s"}\n' "$scan" >"$dir/open.txt"
{
    printf '{"op":"open","path":"%s"}\n' "$scan"
    printf '{"op":"add_annot","doc_id":"doc_101","page":1,"type":0,"x":100,"y":100,"width":50,"height":50,"color":"#ff0000","author":"bench","contents":"note"}\n'
    printf '{"op":"save_as","doc_id":"doc_101","path":"%s/ours.pdf"}\n' "$dir"
} >"$dir/save.txt"

# "<peak MiB> <seconds>" of one command.
measure() {
    /usr/bin/time -v "$@" >"$dir/out.txt" 2>"$dir/time.txt" || { cat "$dir/out.txt" "$dir/time.txt" >&2; exit 1; }
    awk '/Maximum resident set size/ {kb=$NF} /Elapsed \(wall clock\)/ {n=split($NF,t,":"); s=t[n]+(n>1?t[n-1]*60:0)} END {printf "%.1f %.2f\n", kb/1024, s}' "$dir/time.txt"
}

echo "scan: $(stat -c %s "$scan") bytes"
for turn in $(seq "$turns"); do
    rm -f "$dir/ours.pdf" "$dir/qpdf.pdf"
    open=$(measure "$probe" session "$dir/open.txt" "$dir/data")
    save=$(measure "$probe" session "$dir/save.txt" "$dir/data")
    grep -q '"saved_path"' "$dir/out.txt" || { echo "save failed: $(cat "$dir/out.txt")" >&2; exit 1; }
    ref=$(measure qpdf "$scan" "$dir/qpdf.pdf")
    echo "turn $turn: open only ${open% *} MiB ${open#* } s | open+note+save as ${save% *} MiB ${save#* } s ($(stat -c %s "$dir/ours.pdf") bytes) | qpdf ${ref% *} MiB ${ref#* } s ($(stat -c %s "$dir/qpdf.pdf") bytes)"
done
