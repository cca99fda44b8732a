#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need; a no-op when all are
# there. Runs apt-get as root, through sudo otherwise. The packages are listed, one a line, in
# scripts/packages/*.txt, a file per purpose; '#' starts a comment.
# Usage: scripts/install-deps.sh [LIST...]   (such as: build runtime; default: every list)
set -euo pipefail
cd "$(dirname "$0")"

lists=()
for name in "$@"; do
  [ -f "packages/$name.txt" ] || { echo "install-deps: no package list packages/$name.txt" >&2; exit 1; }
  lists+=("packages/$name.txt")
done
[ ${#lists[@]} -gt 0 ] || lists=(packages/*.txt)

mapfile -t packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${lists[@]}" | tr -d ' \t')

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
