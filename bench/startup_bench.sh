#!/usr/bin/env bash
# First paint and memory of the program against WebKitGTK's MiniBrowser, on a fresh Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
exec tests/support/gui-run build/bench/startup_bench "$@"
