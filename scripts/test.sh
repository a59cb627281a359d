#!/usr/bin/env bash
# Sets up, builds and runs every test: once normally, once under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/build.sh
(cd build && ctest --output-on-failure -j"$jobs")
if [ -d tests/ui ] && ls tests/ui/*.test.js >/dev/null 2>&1; then
  node --test tests/ui/
fi

# The sanitizers make everything several times slower: every bound of a test (its watchdogs,
# the harness's script limit, CTest's time-outs) grows by this one factor.
export VELMORA_TEST_TIME_SCALE=${VELMORA_TEST_TIME_SCALE:-3}
scripts/build.sh --asan
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs")
