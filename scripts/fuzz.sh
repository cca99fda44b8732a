#!/usr/bin/env bash
# Builds the libFuzzer targets (one per fuzz/Fuzz<Name>.cpp) with clang++ in build-fuzz/ and runs
# them one after another, the given time split evenly between them. Fails on the first finding.
#
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]
#   SECONDS  time for all the named targets together (default 600)
#   NAME     targets by <Name>, e.g. IntegerText (default: every fuzz/Fuzz*.cpp)
#
# Each target starts from its seed corpus fuzz/corpus/<Name>/, which it only reads, and from what
# earlier runs added to build-fuzz/corpus/<Name>/. A finding (a failed check, a crash, a sanitizer
# report, a leak, a hang of over 10 s) is saved in build-fuzz/findings/<Name>/; replay one with
#   build-fuzz/fuzz/Fuzz<Name> build-fuzz/findings/<Name>/crash-...
# Needs clang and libclang-rt-14-dev (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: SECONDS must be a positive whole number, not '$seconds'" >&2; exit 2; }
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/Fuzz*.cpp; do
    name=$(basename "$source" .cpp)
    names+=("${name#Fuzz}")
  done
fi
for name in "${names[@]}"; do
  [ -f "fuzz/Fuzz$name.cpp" ] || { echo "fuzz: no target fuzz/Fuzz$name.cpp" >&2; exit 2; }
  [ -d "fuzz/corpus/$name" ] || { echo "fuzz: no seed corpus fuzz/corpus/$name/" >&2; exit 2; }
done

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORNEL_FUZZ=ON -DVORNEL_WERROR=ON -DVORNEL_BUILD_TESTS=OFF -DVORNEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vornel-fuzz-targets

# At least a few seconds each, so every target gets past loading its corpus.
each=$((seconds / ${#names[@]}))
[ "$each" -ge 5 ] || each=5
# A target with a window uses Qt's offscreen platform; the leaks Qt's system libraries keep for the
# life of the process are not findings.
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp

for name in "${names[@]}"; do
  corpus=$build/corpus/$name findings=$build/findings/$name log=$build/fuzz-$name.log
  mkdir -p "$corpus" "$findings"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "== fuzz $name for ${each} s (log: $log)"
  status=0
  # New inputs go to the first corpus directory, so the seeds in the tree stay as they are.
  "$build/fuzz/Fuzz$name" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "fuzz/corpus/$name" \
    >"$log" 2>&1 || status=$?
  # libFuzzer's summary: the inputs run ("#N DONE") and the final counters.
  grep -E '^Done [0-9]+ runs|^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "FAIL: fuzz target $name found a fault (exit status $status); the input is in $findings/" >&2
    exit 1
  fi
done
echo "fuzz: no findings in ${names[*]}"
