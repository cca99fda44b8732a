#!/usr/bin/env bash
# Builds the Debian package the way Debian builds its own: in a build directory of its own, with
# the compiler and linker flags dpkg-buildflags gives for hardening=+all, stripped, and packed by
# CPack. Prints the path of the .deb on its last line.
# Usage: packaging/build-deb.sh [build-dir]   (default: build-deb in the source tree)
# Installs what it needs first, as scripts/run.sh does: the build and deb lists of
# scripts/packages/ (cmake, g++, Qt's development packages; dpkg-dev and file).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$source_dir/build-deb}")
"$source_dir/scripts/install-deps.sh" build deb

# CMake has no CPPFLAGS, so the preprocessor's (-D_FORTIFY_SOURCE=2) join the compiler's, as
# debhelper does. -fcf-protection is in hardening=+all only from dpkg 1.22 on;
# Debian 12 has 1.21, so it is added here when missing. The file prefix map makes the debug paths
# relative to the source tree wherever it is built.
flags() { (cd "$source_dir" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)"
[[ " $CXXFLAGS " == *" -fcf-protection"* ]] || CXXFLAGS+=" -fcf-protection"
LDFLAGS=$(flags LDFLAGS)

# Reproducible: every date in the package is the newest changelog entry's, and the build
# directory's path, which ends up in the objects (moc's and rcc's sources, debug paths and so the
# build id), is mapped to one name wherever the build is.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
# GCC tries the last map first, so a build directory inside the source tree gets its own.
CXXFLAGS+=" -ffile-prefix-map=$source_dir=. -ffile-prefix-map=$build_dir=/build"
# A map matches only the start of a path, and moc includes a header by its path relative to the
# file it writes in the build directory, when the two share a parent: ../../../../app/X.h from
# inside the tree, the absolute path from outside, and so two debug paths (and build ids). With
# the path prefix, moc includes it as the project's own code does, app/X.h, found through the
# include path, which the map covers.
automoc=(-DCMAKE_AUTOMOC_PATH_PREFIX=ON)

# Build type None: CMake adds no optimisation or debug flags of its own, so the ones above are all.
# They are passed on every run, so a build directory made earlier with other flags gets these.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DVORNEL_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr "${automoc[@]}" \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DVORNEL_BUILD_TESTS=OFF -DVORNEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir"
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
debs=("$build_dir"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "build-deb: cpack made no single .deb" >&2; exit 1; }
echo "${debs[0]}"
