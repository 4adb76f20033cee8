#!/usr/bin/env bash
# Installs what building and running need (no test tools, no sound server), builds the client
# and starts it. Extra arguments go to the client (for example --tray).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDERU_BUILD_TESTS=OFF >/dev/null
cmake --build build/release
exec build/release/app/orlix-deru "$@"
