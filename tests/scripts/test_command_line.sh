#!/usr/bin/env bash
# The options table on the real executable, where no display can be opened: what each option
# prints, on which stream, and the exit status. A mistake prints one line and a pointer to --help
# on standard error and exits 1; output of --help or --version that cannot be written exits 1;
# with no display to open the program says so in one line and exits 1; Qt's own options are not
# mistaken for mistakes and do reach Qt.
set -euo pipefail

source "$(dirname "$0")/processes.sh"
: "${VORNEL_BUILD_DIR:?the CMake build directory}"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$VORNEL_BUILD_DIR/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build directory"
name=$(basename "$exe")
usage="^Usage: $name \\[options\\]\$"
try_help="Try '$name --help' for more information."

# Nothing to connect to: no display, no compositor, no platform chosen from outside.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

rows=0
# row STATUS STREAM PATTERN ARGUMENTS...: the program run with ARGUMENTS ends with STATUS,
# STREAM (out or err) holds a line matching the extended regular expression PATTERN, and the
# other stream is empty. A status of 1 is a line on standard error and nothing else, followed,
# for a mistake on the command line, by the pointer to --help.
row() {
  local expected=$1 stream=$2 pattern=$3 status=0
  shift 3
  rows=$((rows + 1))
  # The shell's own note of a program killed by a signal stays out of the test's output.
  { timeout 20 "$exe" "$@" </dev/null >"$work/out" 2>"$work/err"; } 2>/dev/null || status=$?
  local what="'$*' (exit status $status)"
  [ "$status" -eq "$expected" ] || fail "$what: expected exit status $expected: $(cat "$work/err")"
  grep -Eq -- "$pattern" "$work/$stream" ||
    fail "$what: no line matching '$pattern' on std$stream: $(cat "$work/$stream")"
  local other=out
  [ "$stream" = out ] && other=err
  [ ! -s "$work/$other" ] || fail "$what: unexpected on std$other: $(cat "$work/$other")"
  if [ "$status" -eq 1 ]; then
    local lines
    lines=$(wc -l <"$work/err")
    head -n 1 "$work/err" | grep -Eq -- "$pattern" || fail "$what: the first line is not the message"
    [ "$lines" -eq 1 ] || { [ "$lines" -eq 2 ] && [ "$(tail -n 1 "$work/err")" = "$try_help" ]; } ||
      fail "$what: more than the message and the pointer to --help: $(cat "$work/err")"
  fi
}

# mistake PATTERN ARGUMENTS...: a command line that cannot be read, in two lines: the message
# matching PATTERN, then the pointer to --help.
mistake() {
  local pattern=$1
  shift
  row 1 err "$pattern" "$@"
  [ "$(wc -l <"$work/err")" -eq 2 ] || fail "'$*': no pointer to --help: $(cat "$work/err")"
}

# What is asked for goes to standard output, and the program ends there.
row 0 out "$usage" --help
row 0 out "$usage" -h
row 0 out '^  --port <TEXT> +Puts TEXT in the port field' --help
row 0 out '^  --listen +Presses Start once the window is' --help
row 0 out '^  --log +Writes a line per event to standard' --help
row 0 out '^  --help-all ' --help
row 0 out '^  --platform <name\[:options\]> ' --help-all
row 0 out '^  --style <style> ' --help-all
row 0 out '^  --headless +Runs with no window and no display' --help
row 0 out '^  --io-threads <N> +Writes to the clients from N threads' --help
# The GNU form: name and version, copyright, licence, no warranty.
version_line="^$name \\(Vornel TCP Message Server\\) ${version//./\\.}\$"
for option in --version -v; do
  row 0 out "$version_line" "$option"
  head -n 1 "$work/out" | grep -Eq "$version_line" || fail "$option: the version is not on the first line"
  for line in '^Copyright \(C\) [0-9]{4} ' '^License MIT' '^There is NO WARRANTY'; do
    grep -Eq "$line" "$work/out" || fail "$option: no line matching '$line': $(cat "$work/out")"
  done
done
# Qt's options, with or without their values attached, are Qt's, not mistakes.
row 0 out "$version_line" -platform offscreen -style Fusion -reverse --version
row 0 out "$version_line" --platform=offscreen -style=Fusion -display :1 --version
row 0 out "$usage" --port 4000 --listen --log --headless -qwindowtitle "a title" --help
row 0 out "$usage" --io-threads 1 --help
row 0 out "$version_line" --io-threads=64 --version

# Output that cannot be written is a failure, told as the GNU tools tell it.
for option in --help --version --help-all; do
  rows=$((rows + 1))
  status=0
  timeout 20 "$exe" "$option" </dev/null >/dev/full 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "$option >/dev/full: exit status $status, expected 1"
  [ "$(cat "$work/err")" = "$name: write error: No space left on device" ] ||
    fail "$option >/dev/full: stderr: $(cat "$work/err")"
done

# Mistakes: the parser's message, then the pointer to --help, on standard error.
mistake "^$name: Unknown option 'bogus'\\.\$" --bogus
mistake "^$name: Unknown option 'x'\\.\$" --listen --port 4000 --log -x
mistake "^$name: Missing value after '--port'\\.\$" --port
mistake "^$name: Missing value after '-platform'\\.\$" --listen -platform
mistake "^$name: Unexpected argument 'extra'\\.\$" --listen extra
# The writer threads: a count the server can start, or one line naming the value.
for count in 0 65 -1 two 1.5 '' ' 8' +8 '8 ' 0x8; do
  pattern=$(printf '%s' "$count" | sed 's/[.+]/\\&/g')
  row 1 err "^$name: --io-threads: '$pattern' is not a whole number from 1 to 64\$" --io-threads="$count"
done
mistake "^$name: Missing value after '--io-threads'\\.\$" --io-threads
# The last value given counts: the first one is good, the last one is not.
row 1 err "^$name: --io-threads: '0' is not a whole number from 1 to 64\$" --io-threads 2 --io-threads 0
# A password put in a URL is never repeated back, whatever the scheme, its case or the blanks.
for url in 'rediss://:S3cr3t-Pw@127.0.0.1' 'REDIS://:S3cr3t-Pw@127.0.0.1' ' redis://:S3cr3t-Pw@127.0.0.1' \
  'redis://user:S3cr3t-Pw@127.0.0.1' 'http://u:S3cr3t-Pw@host/'; do
  row 1 err "^$name: --redis: a redis:// URL takes no user or password" --redis "$url"
  ! grep -q S3cr3t "$work/err" || fail "--redis '$url' repeats the password: $(cat "$work/err")"
done
mistake "^$name: Unexpected argument 'rediss://\\.\\.\\.@127\\.0\\.0\\.1'\\.\$" --listen 'rediss://:S3cr3t-Pw@127.0.0.1'
# --headless chooses the platform itself.
mistake "^$name: --headless runs on no platform but its own: leave out -platform\\.\$" \
  --headless -platform xcb
# A mistake wins over a request for help, as in every Qt program.
mistake "^$name: Unknown option 'bogus'\\.\$" --help --bogus

# No display to open, or no platform that starts: one line naming Qt's reason and --headless, in
# place of Qt's advice and its abort. Qt is handed its options with their values: a platform or
# a display that does not exist is what Qt reports.
no_display="^$name: cannot open a display \\((.+)\\); --headless runs without one\\.\$"
row 1 err "$no_display"
row 1 err "${no_display/(.+)/.*\"nosuchplatform\".*}" -platform nosuchplatform
row 1 err "${no_display/(.+)/could not connect to display :nosuchdisplay}" -platform xcb -display :nosuchdisplay
row 1 err "$no_display" --listen --port 4000 --log

echo "PASS: $rows rows of options, version $version, no display needed"
