#!/usr/bin/env bash
# Rasterises logo.svg to the 256 x 256 logo.png that the program carries. Run it after changing
# the SVG and commit both files (the build does not need rsvg-convert).
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 256 -h 256 -f png -o logo.png logo.svg
