#!/usr/bin/env bash
# Sets up, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ -x build/app/velmora-vpn ]; then
  exec build/app/velmora-vpn "$@"
fi
echo "run: the engine library is built (build/engine); the desktop program is not part of this tree yet."
