#!/usr/bin/env bash
# The README's ./run launch with the test build's programs and no display: scripts/run-reader must
# run the reader under xvfb-run and leave a PNG of its window where it says.
# usage: run_reader_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (scripts/bootstrap test): skipping" >&2; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/run-reader-test.XXXXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{home,data,config,cache,runtime}
chmod 0700 "$scratch/runtime"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" \
    XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" \
    "$root/scripts/run-reader" "$1" "$scratch/run")
echo "$out"
png="$scratch/run/ovpdf-window.png"
[[ "$out" == *"$png"* ]] || { echo "run-reader did not name $png" >&2; exit 1; }
head -c 8 "$png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || { echo "no PNG at $png" >&2; exit 1; }
echo ok
