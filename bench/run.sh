#!/bin/bash
# Builds relay_bench in a build directory of its own and runs it with the given options, e.g.
#   bench/run.sh                 # 200 clients, 20 senders x 50 messages, ours and ncat --broker
#   bench/run.sh --shape chat    # one named shape (bulk, fan-out, chat, broadcast, idle, stalled)
#   bench/run.sh --broadcast     # 10,000 clients, one broadcast line
#   bench/run.sh --shape stream --transport tls --target-pid PID   # a relay that runs already
# Every shape on a change and on the commit before it, in one run and one table, is the suite
# (--suite hands the rest of the options to bench/suite.py):
#   bench/run.sh --suite --repeat 3 --baseline REV --doc docs/benchmark.md
# (every relay_bench shape on ours offscreen, the real window, REV's window and ncat, and the
# shapes that need the program as a child process: stream, TLS, handshakes, idle TLS memory,
# WebSocket; REV defaults to HEAD^).
# BUILD_DIR overrides the build directory (default: build-bench beside the sources).
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ "${1:-}" == "--suite" ]]; then
    shift
    exec python3 "$source_dir/bench/suite.py" "$@"
fi
build_dir="${BUILD_DIR:-$source_dir/build-bench}"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DVORNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target relay_bench >/dev/null
exec env QT_QPA_PLATFORM=offscreen "$build_dir/bench/relay_bench" "$@"
