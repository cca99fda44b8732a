#!/usr/bin/env bash
# The options table on the real executable, where no display can be opened: what each option
# prints, on which stream, and the exit status; mistakes print the parser's message and the usage
# on standard error and exit 1; Qt's own options are not mistaken for mistakes and do reach Qt.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
: "${VORNEL_BUILD_DIR:?the CMake build directory}"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$VORNEL_BUILD_DIR/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build directory"
name=$(basename "$exe")
usage="^Usage: $name \\[options\\]\$"

# Nothing to connect to: no display, no compositor, no platform chosen from outside.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

rows=0
# row STATUS STREAM PATTERN ARGUMENTS...: the program run with ARGUMENTS ends with STATUS (or
# any status but 0 for "failed"), STREAM (out or err) holds a line matching the extended regular
# expression PATTERN, and with an exit status of 0 or 1 the other stream is empty.
row() {
  local expected=$1 stream=$2 pattern=$3 status=0
  shift 3
  rows=$((rows + 1))
  # The shell's own note of a program killed by a signal stays out of the test's output.
  { timeout 20 "$exe" "$@" </dev/null >"$work/out" 2>"$work/err"; } 2>/dev/null || status=$?
  local what="'$*' (exit status $status)"
  if [ "$expected" = failed ]; then
    [ "$status" -ne 0 ] || fail "$what: expected to fail"
  else
    [ "$status" -eq "$expected" ] || fail "$what: expected exit status $expected: $(cat "$work/err")"
  fi
  grep -Eq -- "$pattern" "$work/$stream" ||
    fail "$what: no line matching '$pattern' on std$stream: $(cat "$work/$stream")"
  if [ "$status" -eq 0 ] || [ "$status" -eq 1 ]; then
    local other=out
    [ "$stream" = out ] && other=err
    [ ! -s "$work/$other" ] || fail "$what: unexpected on std$other: $(cat "$work/$other")"
  fi
  # A mistake is followed by the whole usage.
  if [ "$status" -eq 1 ]; then
    grep -Eq "$usage" "$work/err" || fail "$what: no usage on stderr"
    grep -q -- '--listen' "$work/err" || fail "$what: the usage lacks the options"
  fi
}

# What is asked for goes to standard output, and the program ends there.
row 0 out "$usage" --help
row 0 out "$usage" -h
row 0 out '^  --port <TEXT> +Puts TEXT in the port field' --help
row 0 out '^  --listen +Presses Start once the window is shown\.$' --help
row 0 out '^  --log +Writes a line per event to standard output\.$' --help
row 0 out '^  --help-all ' --help
row 0 out '^  --platform <name\[:options\]> ' --help-all
row 0 out '^  --style <style> ' --help-all
row 0 out "^Vornel TCP Message Server ${version//./\\.}\$" --version
row 0 out "^Vornel TCP Message Server ${version//./\\.}\$" -v
# Qt's options, with or without their values attached, are Qt's, not mistakes.
row 0 out "^Vornel TCP Message Server " -platform offscreen -style Fusion -reverse --version
row 0 out "^Vornel TCP Message Server " --platform=offscreen -style=Fusion -display :1 --version
row 0 out "$usage" --port 4000 --listen --log -qwindowtitle "a title" --help

# Mistakes: the parser's message, then the usage, on standard error.
row 1 err "^$name: Unknown option 'bogus'\\.\$" --bogus
row 1 err "^$name: Unknown option 'x'\\.\$" --listen --port 4000 --log -x
row 1 err "^$name: Missing value after '--port'\\.\$" --port
row 1 err "^$name: Missing value after '-platform'\\.\$" --listen -platform
row 1 err "^$name: Unexpected argument 'extra'\\.\$" --listen extra
# A mistake wins over a request for help, as in every Qt program.
row 1 err "^$name: Unknown option 'bogus'\\.\$" --help --bogus

# Qt is handed its options with their values: a platform or a display that does not exist is
# reported by Qt itself, which then gives up.
row failed err '"nosuchplatform"' -platform nosuchplatform
row failed err 'could not connect to display :nosuchdisplay' -platform xcb -display :nosuchdisplay

echo "PASS: $rows rows of options, version $version, no display needed"
