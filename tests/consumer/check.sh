#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, then configures, builds and
# runs the store consumer against it through find_package(rpstore).
#   tests/consumer/check.sh BUILD_DIR [EXTRA_CXX_FLAGS]
set -euo pipefail
build="$1"
flags="${2:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Only the installed tree is visible to the consumer.
cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
mkdir "$work/store"
RPSTORE_LOG_FILE="$work/rpstore.log" LD_LIBRARY_PATH="$work/prefix/lib" \
  "$work/build/store_consumer" "$work/store" || { tail -n 50 "$work/rpstore.log" >&2 || true; exit 1; }
