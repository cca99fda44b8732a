#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: once in a warnings-as-errors
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer; then the network layer's
# tests and the relay's under ThreadSanitizer; then runs the fuzz targets for a minute in all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== build and test (-Werror)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_WERROR=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300

echo "== build and test (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNEL_WERROR=ON -DVORNEL_SANITIZE=ON \
  -DVORNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 -E '^test_packaging$'

echo "== build and test the network layer and the relay (ThreadSanitizer)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_WERROR=ON -DVORNEL_TSAN=ON \
  -DVORNEL_BUILD_BENCH=OFF >/dev/null
mapfile -t tsan_tests < <(basename -s .cpp tests/network/Test*.cpp tests/program/TestMessageRelay.cpp \
  tests/program/TestTlsClients.cpp)
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
# The TLS tests start openssl and TLS clients as child processes (QProcess) once io threads
# run: a child only executes its program.
TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 \
  -R "^($(IFS='|' && echo "${tsan_tests[*]}"))(_io1)?\$"

echo "== fuzz (libFuzzer, a minute for all targets)"
scripts/fuzz.sh 60
