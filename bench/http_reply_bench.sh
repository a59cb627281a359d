#!/usr/bin/env bash
# http_reply_bench.sh: a reply at the HTTP bridge's limit, plain and gzip, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/http_reply_bench
[ -x "$bin" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
tests/support/gui-run "$bin"
