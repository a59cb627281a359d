#!/usr/bin/env bash
# First paint, memory and idle processor of the program (and, with --before PATH, of an older
# build) against WebKitGTK's MiniBrowser, with compositing off as in the tests and allowed as on
# a desktop, on a fresh Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
exec tests/support/gui-run build/bench/startup_bench "$@"
