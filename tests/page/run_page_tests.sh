#!/usr/bin/env bash
# Runs the page tests with node's test runner; exits 77 (skipped) when chromium, node or the node
# packages are missing.
set -euo pipefail
cd "$(dirname "$0")"
for need in /usr/bin/chromium node; do
    if ! command -v "$need" >/dev/null; then echo "SKIPPED: $need is missing (scripts/bootstrap test)"; exit 77; fi
done
if [ ! -d node_modules/playwright-core ]; then
    echo "SKIPPED: tests/page/node_modules is missing (run npm ci in tests/page)"; exit 77
fi
# The test files named on the command line, else all of them (CTest runs one file per test, so
# that the files run side by side).
if [ $# -eq 0 ]; then set -- ./*.test.mjs; fi
# No --test-timeout: node applies it to each file as a whole, so a file of slow cases failed on a
# loaded machine although no case hung. CTest's TIMEOUT bounds a file.
exec node --test --test-concurrency=1 "$@"
