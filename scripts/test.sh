#!/usr/bin/env bash
# Builds the library and runs every test with CTest.
#   scripts/test.sh                      plain build (build-test/)
#   scripts/test.sh --sanitize=address   AddressSanitizer + UBSan (build-asan/)
#   scripts/test.sh --sanitize=thread    ThreadSanitizer (build-tsan/)
# Extra arguments after -- go to ctest (for example -- -R Journal).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

sanitize=""
ctest_args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --sanitize=*) sanitize="${1#--sanitize=}" ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

# nbdkit serves recovery points in the network block device suite; its
# clients (libnbd-bin) and e2fsprogs read and check what it serves.
bash scripts/deps.sh nbdkit nbdkit-plugin-dev libnbd-bin e2fsprogs qemu-utils
# The pool copy builds with librados, and its suite runs a single-node Ceph
# cluster of its own (scripts/ceph-cluster.sh).
bash scripts/deps.sh librados-dev ceph-mon ceph-mgr ceph-osd ceph-common

case "$sanitize" in
  # Not build/: that is the everyday build of scripts/demo.sh and the README,
  # which must never carry the crash points these builds compile in.
  "") build=build-test; type=RelWithDebInfo ;;
  address) build=build-asan; type=Debug ;;
  thread) build=build-tsan; type=RelWithDebInfo ;;
  *) echo "--sanitize takes address or thread" >&2; exit 2 ;;
esac

jobs="$(nproc)"
# The suites include the crash-point runs, so the points are compiled in.
# The nbdkit plugin is required (its package is installed above): a build
# directory configured without it once builds it now.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="$type" -DRPSTORE_SANITIZE="$sanitize" -DRPSTORE_CRASH_POINTS=ON \
  -DRPSTORE_BUILD_NBD=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export RPSTORE_ASSERT_ABORT=1
# The library's debug log of every test goes to one file beside the build.
export RPSTORE_LOG_FILE="${RPSTORE_LOG_FILE:-$here/$build/tests.log}"

# A test that skips (a dependency missing, a part not built) fails the run:
# every test here is meant to run, and a skip is reported as passed by ctest.
junit="$build/ctest-results.xml"
rm -f "$junit"
status=0
ctest --test-dir "$build" --output-on-failure --output-junit "$(pwd)/$junit" -j "$jobs" \
  ${ctest_args[@]+"${ctest_args[@]}"} || status=$?
if [ -f "$junit" ]; then
  bash scripts/check-skips.sh "$junit" || status=1
else
  echo "test.sh: ctest wrote no results file ($junit)" >&2
  status=1
fi
exit "$status"
