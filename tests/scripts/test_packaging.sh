#!/usr/bin/env bash
# Builds the package as packaging/build-deb.sh does (hardened, in a build directory of its own),
# installs that build into a scratch prefix and checks what a desktop, systemd and Debian's tools
# see: the installed files, the desktop entry, the AppStream metainfo, the manual page, the
# service unit, the .deb, lintian's verdict on it and the hardening of the binary in it; then
# builds it again in a directory on the other side of the source tree (outside it when the first
# build is inside, and the other way round), which must give the same .deb, byte for byte.
# Needs desktop-file-utils, appstream, man-db, groff, dpkg-dev, lintian, binutils and systemd.
set -uo pipefail

: "${VORNEL_BUILD_DIR:?the CMake build directory}" "${VORNEL_EXE:?the built executable}"
: "${VORNEL_SOURCE_DIR:?the source tree}"
id=com.vornel.TcpMessageServer
exe=$(basename "$VORNEL_EXE")
package=vornel-tcp-message-server
# Kept between runs, so a second run rebuilds only what changed.
package_build=$VORNEL_BUILD_DIR/package-build

problems=0
fail() {
  echo "FAIL: $*" >&2
  problems=$((problems + 1))
}
# Prints a step's saved output only when the step went wrong, so a passing run stays short.
show() { sed 's/^/    /' "$1" >&2; }

for tool in cmake cpack desktop-file-validate appstreamcli man lexgrog dpkg-deb dpkg-shlibdeps \
  dpkg-buildflags dpkg-parsechangelog lintian readelf systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
# The second build, for reproducibility: another path, of another length, and on the other side
# of the source tree, whose paths the compiler sees otherwise (moc's includes, for one).
case "$(realpath -m "$package_build")/" in
  "$(realpath "$VORNEL_SOURCE_DIR")"/*) second_build=$tmp/package-build ;;
  *) second_build=$VORNEL_SOURCE_DIR/build-package-test ;;
esac

if ! timeout 600 "$VORNEL_SOURCE_DIR/packaging/build-deb.sh" "$package_build" >"$tmp/build.log" 2>&1; then
  show "$tmp/build.log"
  echo "FAIL: packaging/build-deb.sh failed" >&2
  exit 1
fi
deb=$(tail -n 1 "$tmp/build.log")

if ! timeout 120 cmake --install "$package_build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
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
  "share/icons/hicolor/48x48/apps/$id.png"
  "share/icons/hicolor/scalable/apps/$id.svg"
  "$man_page"
  "share/doc/$package/copyright"
  "share/doc/$package/changelog.Debian.gz"
  "lib/systemd/system/vornel-server.service"
  # Under a prefix that is not /usr, its configuration stays in it.
  "etc/default/vornel-server"
  "etc/vornel-server/vornel-server.conf"
)
for file in "${installed[@]}"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/$exe" ] || fail "bin/$exe is not executable"

# The installed program tells its version where no display can be opened; the manual page, the
# metainfo and the package carry the same one.
version_line=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$prefix/bin/$exe" --version 2>&1 | head -n 1)
version=${version_line##* }
[ "$version_line" = "$exe (Vornel TCP Message Server) $version" ] || fail "--version printed: $version_line"
metainfo_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$prefix/share/metainfo/$id.metainfo.xml" | head -n 1)
[ "$metainfo_version" = "$version" ] || fail "the metainfo's newest release is $metainfo_version, not $version"

# A hicolor size directory must hold a picture of that size: width and height sit at bytes 16-23.
# 48x48 is the smallest size desktops look for in the hicolor theme.
for size in 32 48; do
  icon=$prefix/share/icons/hicolor/${size}x$size/apps/$id.png
  printf -v dimensions '%08x%08x' "$size" "$size"
  if [ -f "$icon" ] && [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" != "$dimensions" ]; then
    fail "the ${size}x$size icon is not ${size}x$size pixels"
  fi
done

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
  # StartupWMClass is the window's X class, which the window test reads off the real window.
  for line in "Name=Vornel TCP Message Server" "Exec=$exe" "Icon=$id" "Categories=Network;" \
    "Terminal=false" "StartupWMClass=$exe"; do
    grep -qxF "$line" "$desktop" || fail "the desktop entry lacks the line: $line"
  done
fi

# Errors, warnings and infos fail, pedantic notes pass: the only one is that the id has capitals,
# and the id is fixed. validate-tree also checks the metainfo against the desktop entry it names
# as launchable. One info is let through where the validator predates AppStream 1.0, which
# brought <developer>: there it does not know the element, which newer ones ask for.
appstream_version=$(appstreamcli --version | sed -n 's/.*: *\([0-9][0-9.]*\).*/\1/p' | head -n 1)
appstream_allowed='^$'
dpkg --compare-versions "${appstream_version:-0}" lt 1.0 &&
  appstream_allowed='^ *I: [^ ]+: unknown-tag developer$'
for validation in "validate --pedantic --no-net $prefix/share/metainfo/$id.metainfo.xml" \
  "validate-tree --pedantic --no-net $prefix"; do
  # shellcheck disable=SC2086 # the command's words
  timeout 60 appstreamcli $validation >"$tmp/appstream.log" 2>&1
  status=$?
  if [ $status -ne 0 ] || grep -E '^ *[EWI]: ' "$tmp/appstream.log" | grep -Evq "$appstream_allowed"; then
    show "$tmp/appstream.log"
    fail "appstreamcli $validation: errors, warnings or infos"
  fi
done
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
  # Read into a file first: grep -q stops at the header, and under pipefail zcat's SIGPIPE on the
  # rest of the page would fail the check whenever zcat is still writing.
  zcat -f "$prefix/$man_page" >"$tmp/man.roff"
  grep -q "^\.TH .*\"Vornel TCP Message Server $version\"" "$tmp/man.roff" ||
    fail "the manual page is not of version $version"
  for option in --port --listen --log --headless --redis --redis-password-file --help --help-all \
    --version -platform; do
    grep -qE -- "(^|[ ,])$option([ ,.]|\$)" "$tmp/man.txt" || fail "the manual page does not describe $option"
  done
  grep -qF -- "vornel-server --headless --port 4000" "$tmp/man.txt" ||
    fail "the manual page lacks the headless example"
  # Each exit status the program gives, and the service.
  for status in 0 1 2; do
    sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$tmp/man.txt" | grep -qE "^ +$status( |\$)" ||
      fail "the manual page's EXIT STATUS does not give $status"
  done
  grep -q 'vornel-server.service' "$tmp/man.txt" || fail "the manual page does not name the service"
  # lexgrog reads the NAME line the way mandb does for whatis and apropos.
  lexgrog "$prefix/$man_page" >"$tmp/lexgrog.log" 2>&1 || { show "$tmp/lexgrog.log"; fail "lexgrog cannot parse NAME"; }
fi

# The service: systemd's own checks of the installed unit (is every setting known, does the
# command exist) and of its sandbox, whose exposure must
# be "OK" or better. systemd cannot run here as the service manager, so the unit's command is run
# as systemd would run it: with the installed configuration's variables, on a port of its own.
unit=$prefix/lib/systemd/system/vornel-server.service
if [ -f "$unit" ]; then
  # verify looks for the command where the unit names it: a copy names the installed one.
  mkdir "$tmp/unit"
  sed "/^ExecStart=/s|/usr/bin/$exe |$prefix/bin/$exe |" "$unit" >"$tmp/unit/vornel-server.service"
  if ! timeout 60 systemd-analyze verify --man=no "$tmp/unit/vornel-server.service" \
    >"$tmp/verify.log" 2>&1 || [ -s "$tmp/verify.log" ]; then
    show "$tmp/verify.log"
    fail "systemd-analyze verify rejects the unit"
  fi
  timeout 60 systemd-analyze security --offline=yes "$unit" >"$tmp/security.log" 2>&1
  exposure=$(sed -n 's/.*Overall exposure level for vornel-server.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' "$tmp/security.log")
  if ! awk -v e="${exposure%% *}" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
    ! [[ " ${exposure#* } " =~ " "(OK|SAFE|PERFECT)" " ]]; then
    show "$tmp/security.log"
    fail "the unit's exposure is '$exposure', not at most 2.0 and OK or better"
  fi
  for setting in Type=notify WatchdogSec=30s Restart=on-failure "ExecReload=kill -HUP \$MAINPID" \
    DynamicUser=yes ProtectSystem=strict \
    ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes SystemCallFilter=@system-service; do
    grep -qxF "$setting" "$unit" || fail "the unit lacks $setting"
  done
  grep -q '^RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX$' "$unit" ||
    fail "the unit does not restrict its address families"
  # ExecStart as systemd hands it on: $$ is a $, and the quoted script is one word.
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  command=${command//\$\$/\$}
  options_file=/etc/vornel-server/vornel-server.conf
  [[ "$command" == *"exec /usr/bin/$exe --headless --config $options_file "* ]] ||
    fail "the unit runs '$command'"
  grep -qxF "EnvironmentFile=-/etc/default/vornel-server" "$unit" || fail "the unit reads no configuration"
  installed_command=${command/\/usr\/bin\/$exe/$prefix/bin/$exe}
  installed_command=${installed_command/$options_file/$prefix$options_file}
  # The words the program gets, from a stand-in that prints them: an unset or empty VORNEL_PORT
  # is the default port, and VORNEL_OPTIONS is split into words and not globbed.
  printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$tmp/arguments"
  chmod +x "$tmp/arguments"
  for case in "unset|" "empty|VORNEL_PORT=" "given|VORNEL_PORT=0x1F90"; do
    expected_port=4000
    [ "${case%%|*}" = given ] && expected_port=0x1F90
    printf '%s\n' --headless --config "$options_file" --port "$expected_port" --bind 127.0.0.1 \
      --allow '*' >"$tmp/arguments.expected"
    (
      unset VORNEL_PORT
      [ -z "${case#*|}" ] || export "${case#*|}"
      export VORNEL_OPTIONS="--bind  127.0.0.1 --allow *"
      cd "$tmp" && eval "exec ${command/\/usr\/bin\/$exe/$tmp/arguments}"
    ) >"$tmp/arguments.out" 2>&1
    cmp -s "$tmp/arguments.expected" "$tmp/arguments.out" ||
      fail "with VORNEL_PORT ${case%%|*}, the unit passes: $(tr '\n' ' ' <"$tmp/arguments.out")"
  done
  # In a subshell of its own, which stops what it starts and fails at the first problem.
  if ! (
    source "$(dirname "$0")/processes.sh"
    choose_free_port
    (
      set -a
      source "$prefix/etc/default/vornel-server"
      VORNEL_PORT=$port
      eval "exec $installed_command"
    ) </dev/null >"$tmp/service.out" 2>&1 &
    app_pid=$!
    started+=("$app_pid")
    wait_for 20 listening_on "$port" || fail "not listening on $port: $(cat "$tmp/service.out")"
    expect_relayed_hello "$port"
    kill -TERM "$app_pid"
    expect_exit_status_zero "after SIGTERM"
  ) >"$tmp/service.log" 2>&1; then
    show "$tmp/service.log"
    fail "the unit's command, run as systemd would run it, does not serve"
  fi
fi

if [ ! -f "$deb" ]; then
  fail "packaging/build-deb.sh named no .deb: $deb"
else
  dpkg-deb -c "$deb" | awk '{ print $1, $6 }' >"$tmp/contents.txt"
  grep -qxF -- "-rwxr-xr-x ./usr/bin/$exe" "$tmp/contents.txt" || fail "the .deb lacks an executable usr/bin/$exe"
  for file in "${installed[@]:1}" share/icons/hicolor/{64x64,128x128}/apps/$id.png; do
    [[ $file == etc/* ]] && continue
    awk '{ print $2 }' "$tmp/contents.txt" | grep -qxF "./usr/$file" || fail "the .deb lacks usr/$file"
  done
  # The service's configuration in /etc, which dpkg keeps as the operator edited it.
  awk '{ print $2 }' "$tmp/contents.txt" | grep -qxF "./etc/default/vornel-server" ||
    fail "the .deb lacks etc/default/vornel-server"
  awk '{ print $2 }' "$tmp/contents.txt" | grep -qxF "./etc/vornel-server/vornel-server.conf" ||
    fail "the .deb lacks etc/vornel-server/vornel-server.conf"
  [ "$(dpkg-deb -I "$deb" conffiles 2>&1)" = "/etc/default/vornel-server
/etc/vornel-server/vornel-server.conf" ] ||
    fail "the .deb's conffiles are: $(dpkg-deb -I "$deb" conffiles 2>&1)"
  # dpkg-shlibdeps read the binary's libraries; a Depends line without Qt means it did not.
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -q 'libqt6widgets6' <<<"$depends" || fail "the .deb does not depend on Qt: Depends: $depends"
  grep -q 'libc6' <<<"$depends" || fail "the .deb does not depend on libc6: Depends: $depends"
  grep -q 'libhiredis0.14' <<<"$depends" || fail "the .deb does not depend on hiredis: Depends: $depends"
  # The window's font is not a library, so it is named by hand.
  grep -q 'fonts-dejavu-extra' <<<"$depends" || fail "the .deb does not bring the window's font: Depends: $depends"
  recommends=$(dpkg-deb -f "$deb" Recommends)
  grep -qw 'qt6-wayland' <<<"$recommends" || fail "the .deb does not recommend qt6-wayland: Recommends: $recommends"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "the package is not named $package"
  # The Debian revision after the last hyphen is the package's own.
  [ "$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')" = "$version" ] ||
    fail "the package's version $(dpkg-deb -f "$deb" Version) is not of version $version"
  [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "the package's section is not net"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] || fail "the package has no long description"

  dpkg-deb -x "$deb" "$tmp/unpacked"
  # The changelog's newest entry names the version the package carries.
  changelog=$tmp/unpacked/usr/share/doc/$package/changelog.Debian.gz
  if [ -f "$changelog" ]; then
    gzip -dc "$changelog" >"$tmp/changelog"
    logged=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1)
    [ "$logged" = "$(dpkg-deb -f "$deb" Version)" ] ||
      fail "the changelog's version $logged is not the package's $(dpkg-deb -f "$deb" Version)"
  fi

  # Errors and warnings fail; informational and pedantic tags are suggestions and are shown only.
  timeout 120 lintian --display-level '>=pedantic' "$deb" >"$tmp/lintian.log" 2>&1
  if grep -Eq '^[EW]: ' "$tmp/lintian.log"; then
    show "$tmp/lintian.log"
    fail "lintian reports errors or warnings on the .deb"
  elif grep -Eq '^[IP]: ' "$tmp/lintian.log"; then
    grep -E '^[IP]: ' "$tmp/lintian.log" | sed 's/^/    lintian: /'
  fi

  # The hardening, read off the binary itself rather than taken from lintian's guesses.
  binary=$tmp/unpacked/usr/bin/$exe
  if [ -f "$binary" ]; then
    readelf -hdlSW --dyn-syms "$binary" >"$tmp/elf.txt" 2>&1
    grep -Eq 'Type: +DYN' "$tmp/elf.txt" && grep -Eq 'FLAGS_1.*PIE' "$tmp/elf.txt" || fail "the binary is not PIE"
    grep -q 'GNU_RELRO' "$tmp/elf.txt" || fail "the binary has no RELRO segment (-z relro)"
    grep -Eq '\(FLAGS\).*BIND_NOW' "$tmp/elf.txt" || fail "the binary does not bind at load time (-z now)"
    grep -q '__stack_chk_fail' "$tmp/elf.txt" || fail "the binary has no stack protector"
    grep -Eq '__[a-z]+_chk@' "$tmp/elf.txt" || fail "the binary calls no fortified function (_FORTIFY_SOURCE)"
    grep -Eq ' \.(comment|symtab) ' "$tmp/elf.txt" && fail "the binary is not stripped (.comment or .symtab left)"
  fi
  # -fcf-protection marks each object file; the linker drops the mark from the binary because
  # Debian 12's C start files do not carry it, so the objects are checked.
  objects=$(find "$package_build" -name '*.o' | wc -l)
  unmarked=$(find "$package_build" -name '*.o' -exec sh -c \
    'readelf -n "$1" | grep -q "x86 feature: IBT, SHSTK" || echo "$1"' sh {} \;)
  [ "$objects" -gt 0 ] && [ -z "$unmarked" ] || fail "objects built without -fcf-protection: ${unmarked:-none found}"
fi

# Reproducible: a second build from another directory, on the other side of the source tree,
# gives the same bytes.
if [ -f "$deb" ]; then
  if ! timeout 600 "$VORNEL_SOURCE_DIR/packaging/build-deb.sh" "$second_build" >"$tmp/build2.log" 2>&1; then
    show "$tmp/build2.log"
    fail "packaging/build-deb.sh failed in $second_build"
  elif ! cmp "$deb" "$(tail -n 1 "$tmp/build2.log")" >"$tmp/cmp.log" 2>&1; then
    show "$tmp/cmp.log"
    fail "two builds, in $package_build and $second_build, give different .debs"
  fi
fi

if [ $problems -ne 0 ]; then
  echo "FAIL: $problems packaging problem(s)"
  exit 1
fi
echo "PASS: installed files, desktop entry, metainfo, manual page, service unit ($exposure), .deb, lintian, hardening and a byte-identical second build (in $package_build and $second_build) are in order"
