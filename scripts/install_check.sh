#!/usr/bin/env bash
# Installs zenk from a built tree into a temporary prefix, then configures,
# builds and runs the outside project tests/install_project against it, as a
# program that uses zenk's libraries would. Exits non-zero on any failure.
# Usage: scripts/install_check.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
[ -f "$BUILD/CMakeCache.txt" ] || { echo "install_check: $BUILD is not a configured build directory" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zenk_install_check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "== install into $tmp/prefix"
cmake --install "$BUILD" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
[ -x "$tmp/prefix/bin/zenk" ] || { echo "install_check: bin/zenk was not installed" >&2; exit 1; }

echo "== outside project against the installed package"
cmake -S tests/install_project -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$tmp/prefix" >"$tmp/configure.log" || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/build" -j 4 >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
mkdir -p "$tmp/scratch"
"$tmp/build/install_check" "$tmp/scratch"
