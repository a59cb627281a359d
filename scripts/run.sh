#!/usr/bin/env bash
# Sets up, builds and starts the program. Builds only the program (no tests, no benchmarks),
# in a build directory of its own, so a first run does not wait for what only the test
# command needs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --program
exec build-program/app/velmora-vpn "$@"
