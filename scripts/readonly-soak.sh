#!/usr/bin/env bash
# The long run of the read-only VM store open beside a writer in another
# process: a reader refreshes and reads every RP against the model while
# writer children cut, checkpoint, merge and prune and are killed and
# replaced about every 30 seconds (the stress test of
# tests/vmrpstore_readonly_test.cpp, for minutes instead of seconds).
#   scripts/readonly-soak.sh [--minutes=N] [--sanitize=address|thread]
#                            [--build-dir=DIR]
#   --minutes=N   how long the writers work (default 10)
#   --sanitize    AddressSanitizer + UBSan (build-asan/) or ThreadSanitizer
#                 (build-tsan/); without it build-readonly/
#   --build-dir   another build directory
# The exit status is the test's; its summary line starts with
# "[ readonly ]".
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

minutes=10
sanitize=""
build=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --minutes=*) minutes="${1#--minutes=}" ;;
    --sanitize=*) sanitize="${1#--sanitize=}" ;;
    --build-dir=*) build="${1#--build-dir=}" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

case "$sanitize" in
  "") default_build=build-readonly; type=RelWithDebInfo ;;
  address) default_build=build-asan; type=Debug ;;
  thread) default_build=build-tsan; type=RelWithDebInfo ;;
  *) echo "--sanitize takes address or thread" >&2; exit 2 ;;
esac
build="${build:-$default_build}"
case "$build" in
  /*) build_path="$build" ;;
  *) build_path="$here/$build" ;;
esac

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="$type" -DRPSTORE_SANITIZE="$sanitize" -DRPSTORE_CRASH_POINTS=ON >/dev/null
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs" --target vmrpstore_readonly_test >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export RPSTORE_ASSERT_ABORT=1
export RPSTORE_READONLY_SOAK_SECONDS="$((minutes * 60))"
# The library's log goes beside the build; the test's own lines stay here.
export RPSTORE_LOG_FILE="${RPSTORE_LOG_FILE:-$build_path/readonly-soak.log}"
echo "read-only soak for $minutes minutes (${sanitize:-no sanitizer}, log $RPSTORE_LOG_FILE)"
"$build_path/tests/vmrpstore_readonly_test" \
  --gtest_filter='VmStoreReadOnly.ReaderFollowsAWriterThatMergesPrunesAndIsReplaced'
