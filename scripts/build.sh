#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --asan, the tests under ASan and
# UBSan; or build-program/ with --program, the program alone, as scripts/run.sh wants it).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; extra=(); target=()
case "${1:-}" in
  --asan) dir=build-asan; extra=(-DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF) ;;
  --program) dir=build-program; extra=(-DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF); target=(--target velmora-vpn) ;;
esac
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${target[@]}"
