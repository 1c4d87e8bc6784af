#!/usr/bin/env bash
# Time from Ctrl+P in the real program's window to its print dialog on screen, in milliseconds:
#   tests/support/xdisplay --openbox -- bench/page/print_dialog.sh PROGRAM FILE
# The program opens FILE and is given SETTLE seconds (default 8) to show it; the key goes to the
# page, and the dialog is the toplevel titled "Print". Prints "PRINT_DIALOG_MS n", or
# "PRINT_DIALOG_MS -1" when no dialog came within 60 s. The program is stopped afterwards.
set -uo pipefail
program=$1 file=$2
command -v xdotool >/dev/null || { echo "PRINT_DIALOG_MS -1 (xdotool is missing)"; exit 0; }
WEBKIT_DISABLE_DMABUF_RENDERER=1 "$program" "$file" >"$TMPDIR/print_dialog.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
window=""
for _ in $(seq 1 1200); do
    window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.05
done
[ -n "$window" ] || { echo "PRINT_DIALOG_MS -1 (no window)"; exit 0; }
sleep "${SETTLE:-8}"
xdotool windowactivate --sync "$window" 2>/dev/null
xdotool mousemove --window "$window" 600 400 click 1
sleep 0.5
start=$(date +%s%N)
xdotool key --clearmodifiers ctrl+p
for _ in $(seq 1 6000); do
    if xdotool search --onlyvisible --name '^Print$' >/dev/null 2>&1; then
        echo "PRINT_DIALOG_MS $((($(date +%s%N) - start) / 1000000))"
        exit 0
    fi
    sleep 0.01
done
echo "PRINT_DIALOG_MS -1 (no dialog)"
