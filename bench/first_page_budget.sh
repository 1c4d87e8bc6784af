#!/usr/bin/env bash
# The reader's open of a document and its first page drawn, in two builds by turns: the same
# two-line pdfprobe session script (open, page 1 as SVG, as the reader asks for it) run by each
# build's pdfprobe, alternating A and B, on one core (taskset -c 0) and on every core. Prints each
# side's median wall time and B/A; with --callgrind also each side's instruction count (all
# threads, one run each under valgrind --tool=callgrind). With --whole both stores open documents
# whole (the zoom that fits the pages' content needs every page's content box), so a build that
# opens page first is compared on the same work as one that reads every page at the open.
#
#   bench/first_page_budget.sh [--callgrind] [--whole] PDFPROBE_A PDFPROBE_B [TURNS] [PDF]
#
# A is usually a build from before a change, B the build with it, e.g.
#   bench/first_page_budget.sh --callgrind ../old/build/release/tools/pdfprobe build/release/tools/pdfprobe 11
# Each side runs in a store folder of its own with opened files not recorded, so no run leaves
# state that changes the next one (a remembered last page, a recent-files list).
set -euo pipefail
callgrind=0
config='{"remember_opened_files":false}'
while [ "${1:-}" = "--callgrind" ] || [ "${1:-}" = "--whole" ]; do
    [ "$1" = "--callgrind" ] && callgrind=1
    [ "$1" = "--whole" ] && config='{"remember_opened_files":false,"default_zoom":"fit_content"}'
    shift
done
[ $# -ge 2 ] || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
probe_a="$(realpath "$1")"
probe_b="$(realpath "$2")"
turns="${3:-9}"
pdf="${4:-/usr/share/R/doc/manual/fullrefman.pdf}"
for probe in "$probe_a" "$probe_b"; do
    [ -x "$probe" ] || { echo "first_page_budget: $probe not built" >&2; exit 77; }
done
[ -s "$pdf" ] || { echo "first_page_budget: $pdf missing (r-doc-pdf)" >&2; exit 77; }
dir="$(mktemp -d /tmp/velmor-first-page.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
script="$dir/open.jsonl"
printf '{"op":"open","path":"%s"}\n{"op":"render","doc_id":"doc_101","page":1,"mode":"svg"}\n' "$pdf" >"$script"
for side in a b; do
    mkdir -p "$dir/data-$side"
    printf '%s\n' "$config" >"$dir/data-$side/ovpdf_config.json"
done

# One run of a side; fails loudly unless both requests answered ok.
run() { # side probe [prefix...]
    local side="$1" probe="$2"
    shift 2
    "$@" "$probe" session "$script" "$dir/data-$side" >"$dir/out-$side" 2>"$dir/err-$side"
    if [ "$(grep -c '"ok":true' "$dir/out-$side")" -ne 2 ]; then
        echo "first_page_budget: side $side failed:" >&2
        head -c 400 "$dir/out-$side" "$dir/err-$side" >&2
        exit 1
    fi
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

by_turns() { # label [prefix...]
    local label="$1"
    shift
    : >"$dir/t-a"
    : >"$dir/t-b"
    run a "$probe_a" "$@" # warm the page cache for both sides
    run b "$probe_b" "$@"
    for _ in $(seq "$turns"); do
        for side in a b; do
            local probe="$probe_a"
            [ "$side" = b ] && probe="$probe_b"
            local start end
            start=$(date +%s%N)
            run "$side" "$probe" "$@"
            end=$(date +%s%N)
            echo "$(((end - start) / 1000))" >>"$dir/t-$side"
        done
    done
    local ma mb
    ma=$(median <"$dir/t-a")
    mb=$(median <"$dir/t-b")
    awk -v l="$label" -v a="$ma" -v b="$mb" -v n="$turns" \
        'BEGIN {printf "%-10s A %8.1f ms  B %8.1f ms  B/A %.3f  (medians of %d turns)\n", l, a / 1000, b / 1000, b / a, n}'
}

echo "document: $pdf"
echo "A: $probe_a"
echo "B: $probe_b"
echo "store settings: $config"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
by_turns "one core" taskset -c 0
by_turns "all cores"
if [ "$callgrind" = 1 ]; then
    command -v valgrind >/dev/null || { echo "first_page_budget: valgrind missing" >&2; exit 77; }
    declare -A ir
    for side in a b; do
        probe="$probe_a"
        [ "$side" = b ] && probe="$probe_b"
        run "$side" "$probe" valgrind -q --tool=callgrind --callgrind-out-file="$dir/cg-$side"
        ir[$side]=$(awk '/^(summary|totals):/ {print $2; exit}' "$dir/cg-$side")
    done
    awk -v a="${ir[a]}" -v b="${ir[b]}" \
        'BEGIN {printf "callgrind  A %8.1f M  B %8.1f M  B/A %.3f  (instructions, all threads)\n", a / 1e6, b / 1e6, b / a}'
fi
