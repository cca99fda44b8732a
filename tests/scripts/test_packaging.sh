#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop and Debian's tools see:
# the installed files, the desktop entry, the AppStream metainfo, the manual page and the .deb.
# Needs desktop-file-utils, appstream, man-db, groff and dpkg-dev (for dpkg-shlibdeps).
set -uo pipefail

: "${VORNEL_BUILD_DIR:?the CMake build directory}" "${VORNEL_EXE:?the built executable}"
id=com.vornel.TcpMessageServer
exe=$(basename "$VORNEL_EXE")
package=vornel-tcp-message-server

problems=0
fail() {
  echo "FAIL: $*" >&2
  problems=$((problems + 1))
}
# Prints a step's saved output only when the step went wrong, so a passing run stays short.
show() { sed 's/^/    /' "$1" >&2; }

for tool in cmake cpack desktop-file-validate appstreamcli man lexgrog dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

if ! timeout 120 cmake --install "$VORNEL_BUILD_DIR" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  show "$tmp/install.log"
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

# The manual page is gzipped when the build found gzip, as Debian does.
man_page=share/man/man1/$exe.1.gz
[ -e "$prefix/$man_page" ] || man_page=share/man/man1/$exe.1
installed=(
  "bin/$exe"
  "share/applications/$id.desktop"
  "share/metainfo/$id.metainfo.xml"
  "share/icons/hicolor/32x32/apps/$id.png"
  "share/icons/hicolor/scalable/apps/$id.svg"
  "$man_page"
  "share/doc/$package/copyright"
)
for file in "${installed[@]}"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/$exe" ] || fail "bin/$exe is not executable"

# The installed program tells its version where no display can be opened; the manual page, the
# metainfo and the package carry the same one.
version_line=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$prefix/bin/$exe" --version 2>&1)
version=${version_line##* }
[ "$version_line" = "Vornel TCP Message Server $version" ] || fail "--version printed: $version_line"
metainfo_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$prefix/share/metainfo/$id.metainfo.xml" | head -n 1)
[ "$metainfo_version" = "$version" ] || fail "the metainfo's newest release is $metainfo_version, not $version"

# A hicolor size directory must hold a picture of that size: width and height sit at bytes 16-23.
icon=$prefix/share/icons/hicolor/32x32/apps/$id.png
if [ -f "$icon" ] && [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" != 0000002000000020 ]; then
  fail "the 32x32 icon is not 32x32 pixels"
fi

desktop=$prefix/share/applications/$id.desktop
if [ -f "$desktop" ]; then
  # Errors and warnings fail; hints are suggestions that a newer validator may add at any time.
  desktop-file-validate "$desktop" >"$tmp/desktop.log" 2>&1
  status=$?
  if [ $status -ne 0 ] || grep -Eq ': (error|warning): ' "$tmp/desktop.log"; then
    show "$tmp/desktop.log"
    fail "desktop-file-validate rejects the desktop entry"
  fi
  # The menu entry must start this program and show this icon, and Debian 12's menus need these keys.
  for line in "Name=Vornel TCP Message Server" "Exec=$exe" "Icon=$id" "Categories=Network;" "Terminal=false"; do
    grep -qxF "$line" "$desktop" || fail "the desktop entry lacks the line: $line"
  done
fi

# --strict fails on errors, warnings and infos. Pedantic notes are shown but pass: the only one is
# that the id has capitals, and the id is fixed. validate-tree also checks the metainfo against the
# desktop entry it names as launchable.
if ! timeout 60 appstreamcli validate-tree --no-net --strict "$prefix" >"$tmp/appstream.log" 2>&1; then
  show "$tmp/appstream.log"
  fail "appstreamcli rejects the installed metainfo"
fi
metainfo=$prefix/share/metainfo/$id.metainfo.xml
if [ -f "$metainfo" ]; then
  for element in "<id>$id</id>" "<project_license>MIT</project_license>" \
    "<launchable type=\"desktop-id\">$id.desktop</launchable>"; do
    grep -qF "$element" "$metainfo" || fail "the metainfo lacks $element"
  done
fi

if [ -f "$prefix/$man_page" ]; then
  # --warnings=w is groff's -ww: every warning, including lines that cannot be broken or adjusted.
  for width in 80 60; do
    if ! LC_ALL=C.UTF-8 MANWIDTH=$width timeout 30 man --warnings=w -l "$prefix/$man_page" \
      >"$tmp/man.txt" 2>"$tmp/man.log" || [ -s "$tmp/man.log" ]; then
      show "$tmp/man.log"
      fail "the manual page renders with warnings at $width columns"
    fi
  done
  grep -q 'EXIT STATUS' "$tmp/man.txt" || fail "the manual page has no EXIT STATUS section"
  # The footer, which carries the version, is cut short at 60 columns: read it from the source.
  zcat -f "$prefix/$man_page" | grep -q "^\.TH .*\"Vornel TCP Message Server $version\"" ||
    fail "the manual page is not of version $version"
  for option in --port --listen --log --help --help-all --version -platform; do
    grep -qE -- "(^|[ ,])$option([ ,.]|\$)" "$tmp/man.txt" || fail "the manual page does not describe $option"
  done
  grep -qF -- "vornel-server -platform offscreen --listen --port 4000 --log" "$tmp/man.txt" ||
    fail "the manual page lacks the headless example"
  # lexgrog reads the NAME line the way mandb does for whatis and apropos.
  lexgrog "$prefix/$man_page" >"$tmp/lexgrog.log" 2>&1 || { show "$tmp/lexgrog.log"; fail "lexgrog cannot parse NAME"; }
fi

# -B keeps CPack's staging tree and the package out of the build directory.
if ! timeout 200 cpack -G DEB --config "$VORNEL_BUILD_DIR/CPackConfig.cmake" -B "$tmp/deb" \
  >"$tmp/cpack.log" 2>&1; then
  show "$tmp/cpack.log"
  fail "cpack -G DEB failed"
else
  debs=("$tmp"/deb/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made ${#debs[@]} packages, expected one"
  else
    deb=${debs[0]}
    dpkg-deb -c "$deb" | awk '{ print $1, $6 }' >"$tmp/contents.txt"
    grep -qxF -- "-rwxr-xr-x ./usr/bin/$exe" "$tmp/contents.txt" || fail "the .deb lacks an executable usr/bin/$exe"
    for file in "${installed[@]:1}" share/icons/hicolor/{64x64,128x128}/apps/$id.png; do
      awk '{ print $2 }' "$tmp/contents.txt" | grep -qxF "./usr/$file" || fail "the .deb lacks usr/$file"
    done
    # dpkg-shlibdeps read the binary's libraries; a Depends line without Qt means it did not.
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -q 'libqt6widgets6' <<<"$depends" || fail "the .deb does not depend on Qt: Depends: $depends"
    grep -q 'libc6' <<<"$depends" || fail "the .deb does not depend on libc6: Depends: $depends"
    # The window's font is not a library, so it is named by hand.
    grep -q 'fonts-dejavu-extra' <<<"$depends" || fail "the .deb does not bring the window's font: Depends: $depends"
    [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "the package is not named $package"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
    [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "the package's section is not net"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
    [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] || fail "the package has no long description"
  fi
fi

if [ $problems -ne 0 ]; then
  echo "FAIL: $problems packaging problem(s)"
  exit 1
fi
echo "PASS: installed files, desktop entry, metainfo, manual page and .deb are in order"
