#!/usr/bin/env bash
# http_bridge_bench.sh [ROUNDS]: the page's http command against curl, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/http_bridge_bench
[ -x "$bin" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
tests/support/gui-run "$bin" "${1:-200}"
