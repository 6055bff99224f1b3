#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and builds and runs the
# consumer example against it through find_package(rpstore).
#   scripts/check-install.sh BUILD_DIR [EXTRA_CXX_FLAGS]
set -euo pipefail
build="$1"
flags="${2:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/lib/pkgconfig/rpstore.pc"
test -f "$work/prefix/include/ZOZ/RpStore/Status.h"
cmake -S "$here/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer"
