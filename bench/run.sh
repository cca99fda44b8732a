#!/bin/bash
# Builds relay_bench in a build directory of its own and runs it with the given options, e.g.
#   bench/run.sh                 # 200 clients, 20 senders x 50 messages, ours and ncat --broker
#   bench/run.sh --shape chat    # one named shape (bulk, fan-out, chat, broadcast, idle, stalled)
#   bench/run.sh --broadcast     # 10,000 clients, one broadcast line
#   bench/run.sh --shape stream --transport tls --target-pid PID   # a relay that runs already
# bench/suite.py runs every shape on every relay, the real window and an earlier build included,
# and the shapes that need the program as a child process (stream, TLS, handshakes, idle TLS
# memory) on both builds: `bench/suite.py --baseline REV` gives the before/after tables.
# BUILD_DIR overrides the build directory (default: build-bench beside the sources).
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$source_dir/build-bench}"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DVORNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target relay_bench >/dev/null
exec env QT_QPA_PLATFORM=offscreen "$build_dir/bench/relay_bench" "$@"
