#!/usr/bin/env bash
# http_bridge_bench.sh [ROUNDS [OTHER_BENCH...]]: the page's http command against curl under
# Xvfb: time for replies of 27 B, 1 MB and 32 MiB, then for 32 MiB of letters, NULs among
# letters, random binary, NULs alone, 0x01 and quotes the peak PSS and resident size of the
# program and of its web process and the time of a call, against letters too, each in the
# tests' environment (compositing off) and a person's (compositing allowed). OTHER_BENCH
# names this benchmark built from another tree (for example build/bench/http_bridge_bench of
# a tree of the commit before a change): every case then runs in both builds, side by side.
# BRIDGE_BENCH_BODIES=/letters,/binary (of /letters /nuls-mixed /binary /nuls /controls
# /quotes) runs only the 32 MiB calls of those bodies.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/http_bridge_bench
[ -x "$bin" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
tests/support/gui-run "$bin" "$@"
