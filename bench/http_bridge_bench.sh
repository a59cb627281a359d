#!/usr/bin/env bash
# http_bridge_bench.sh [ROUNDS]: the page's http command against curl, replies of 27 B, 1 MB
# and 32 MiB, the two arms alternating round by round, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/http_bridge_bench
[ -x "$bin" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
tests/support/gui-run "$bin" "${1:-20}"
