#!/usr/bin/env bash
# Builds the library and the rpstore command and runs the main job: a
# protected VM played end to end on a store under ./rpstore-data (or
# --dir DIR). Exits 0 only when every check of the demo passed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
# nbdkit and its clients: the demo serves an RP over NBD and reads it back.
bash scripts/deps.sh nbdkit nbdkit-plugin-dev libnbd-bin
# The everyday build: never the crash points of the test builds (build-test/,
# build-asan/, build-tsan/, build-crash/), whatever an earlier configure of
# this directory said.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRPSTORE_CRASH_POINTS=OFF -DRPSTORE_BUILD_NBD=ON >/dev/null
cmake --build build -j "$(nproc)" --target rpstore_cli nbdkit-rpstore-plugin
exec build/tools/rpstore demo "$@"
