#!/usr/bin/env bash
# page_cpu_bench.sh [SECONDS]: idle CPU of the page in the real shell under Xvfb, with
# WebKit's compositing mode off (as the GUI tests run) and on (WebKit's default).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/page_cpu_bench
[ -x "$bin" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
echo "== as under gui-run"
tests/support/gui-run "$bin" "${1:-10}"
echo "== WebKit's default compositing"
tests/support/gui-run env -u WEBKIT_DISABLE_COMPOSITING_MODE "$bin" "${1:-10}"
