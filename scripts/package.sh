#!/usr/bin/env bash
# Installs what is missing, builds the client for release and makes its Debian package in
# build/package/, checked as the tests check it. Install it with
#   sudo apt install ./build/package/orlix-deru_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --package
# The same build folder and options as scripts/run.sh, so that neither rebuilds the other's work.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDERU_BUILD_TESTS=OFF >/dev/null
cmake --build build/release
build/release/dist/check-package.sh "$PWD/build/package"
ls "$PWD"/build/package/orlix-deru_*.deb
