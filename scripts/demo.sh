#!/usr/bin/env bash
# Builds the library and runs the main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/tools/rpstore ]; then
  exec build/tools/rpstore demo "$@"
fi
# Until the command exists, the smoke of what is built: the foundation tests.
ctest --test-dir build --output-on-failure -R 'status|platform|foundation'
