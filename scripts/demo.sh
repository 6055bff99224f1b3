#!/usr/bin/env bash
# Builds the library and the rpstore command and runs the main job: a
# protected VM played end to end on a store under ./rpstore-data (or
# --dir DIR). Exits 0 only when every check of the demo passed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target rpstore_cli
exec build/tools/rpstore demo "$@"
