#!/usr/bin/env bash
# The soak: builds the driver and works many VM stores of one store
# concurrently (writers, change readers, background merges, snap-list
# updates, prunes, the administration thread's checkpoints) for a while, then
# verifies all their data and the growth of memory, threads and descriptors.
#   scripts/soak.sh [--minutes=N] [--long] [--vms=N] [--disk-mib=N] [--seed=S]
#                   [--sanitize=address|thread]
#   --minutes=N   how long the VM stores are worked on (default 10)
#   --long        60 minutes
#   --vms=N       VM stores (default 16)
#   --sanitize    AddressSanitizer + UBSan (build-asan/) or ThreadSanitizer
#                 (build-tsan/); without it a Debug build in build-soak/
# The last line is "VM-hours soaked: <h>, problems found: <n>"; the exit
# status is non-zero when a problem was found.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

minutes=10
vms=16
disk_mib=4
seed="$(date +%s)"
sanitize=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --minutes=*) minutes="${1#--minutes=}" ;;
    --long) minutes=60 ;;
    --vms=*) vms="${1#--vms=}" ;;
    --disk-mib=*) disk_mib="${1#--disk-mib=}" ;;
    --seed=*) seed="${1#--seed=}" ;;
    --sanitize=*) sanitize="${1#--sanitize=}" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

case "$sanitize" in
  "") build=build-soak; type=Debug ;;
  address) build=build-asan; type=Debug ;;
  thread) build=build-tsan; type=RelWithDebInfo ;;
  *) echo "--sanitize takes address or thread" >&2; exit 2 ;;
esac

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="$type" -DRPSTORE_SANITIZE="$sanitize" >/dev/null
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs" --target soak_driver >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export RPSTORE_ASSERT_ABORT=1
# The library's log of the soak goes beside the build.
export RPSTORE_LOG_FILE="${RPSTORE_LOG_FILE:-$here/$build/soak.log}"
echo "soak of $vms VM stores for $minutes minutes from seed $seed (${sanitize:-no sanitizer}, log $RPSTORE_LOG_FILE)"
"$build/tests/soak/soak_driver" --seconds "$((minutes * 60))" --vms "$vms" --disk-mib "$disk_mib" --seed "$seed"
