#!/usr/bin/env bash
# The long run of the crash harness: builds the driver and kills a writing
# process at seeded instants, 500 times unless told otherwise.
#   scripts/crash-trials.sh [--trials N] [--seed S] [--build DIR]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

trials=500
seed="$(date +%s)"
build=build
while [ "$#" -gt 0 ]; do
  case "$1" in
    --trials) trials="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --build) build="$2"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j8 --target crash_driver >/dev/null
echo "crash trials from seed $seed"
RPSTORE_ASSERT_ABORT=1 "$build/tests/crash/crash_driver" --trials "$trials" --seed "$seed"
