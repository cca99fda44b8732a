#!/usr/bin/env bash
# Installs what building and running need (not the tests' packages), builds the program and
# starts it, with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build runtime
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_BUILD_TESTS=OFF -DVORNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build --target vornel-server
exec build/app/vornel-server "$@"
