#!/usr/bin/env bash
# The long run of the crash harness: builds the driver, kills a writing
# process at seeded instants (500 trials unless told otherwise), runs as
# many trials ended by a simulated power loss of every file the store writes
# (journals, database, write-ahead log), then ends the scripted workload at
# every named crash point, each at several passes spread over a run (5
# unless told otherwise), once as a process crash, once with a strict and
# twice with a seeded power loss, adds as many runs cut off by a power loss
# at a random instant as there are trials, and crashes each crashed store a
# second time at every point its reopening passes.
#   scripts/crash-trials.sh [--trials N] [--seed S] [--hits N] [--build DIR]   (default build-crash/)
# Prints the figures of every mode, then one line with all of them:
#   crash trials run: <n>, power-loss trials run: <n>, crash points armed: <n>, hit: <n>,
#   power losses at random instants: <n>, problems found: <n>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

trials=500
seed="$(date +%s)"
hits=5
build=build-crash
while [ "$#" -gt 0 ]; do
  case "$1" in
    --trials) trials="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --hits) hits="$2"; shift ;;
    --build) build="$2"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

# The crash points are compiled in whatever the build type.
cmake -S . -B "$build" -DRPSTORE_CRASH_POINTS=ON >/dev/null
cmake --build "$build" -j8 --target crash_driver >/dev/null
export RPSTORE_ASSERT_ABORT=1
logs="$(mktemp -d "${TMPDIR:-/tmp}/rpstore-crash-XXXXXX")"
trap 'rm -rf "$logs"' EXIT

echo "crash trials from seed $seed"
set +e
"$build/tests/crash/crash_driver" --trials "$trials" --seed "$seed" 2>&1 | tee "$logs/trials.log"
trials_rc=${PIPESTATUS[0]}
"$build/tests/crash/crash_driver" --trials "$trials" --power-loss --seed "$seed" 2>&1 | tee "$logs/losses.log"
losses_rc=${PIPESTATUS[0]}
"$build/tests/crash/crash_driver" --crash-points --hits "$hits" --power-loss --power-loss-seeds 2 \
  --random-instants "$trials" --reopen-crashes --seed "$seed" 2>&1 | tee "$logs/points.log"
points_rc=${PIPESTATUS[0]}
set -e

run="$(sed -n 's/^crash trials run: \([0-9]*\), problems found: \([0-9]*\)$/\1 \2/p' "$logs/trials.log" | tail -1)"
losses="$(sed -n 's/^crash trials run: \([0-9]*\), problems found: \([0-9]*\)$/\1 \2/p' "$logs/losses.log" | tail -1)"
instants="$(sed -n 's/^.*power losses at random instants: \([0-9]*\).*$/\1/p' "$logs/points.log" | tail -1)"
points="$(sed -n 's/^crash points armed: \([0-9]*\), hit: \([0-9]*\), .*problems found: \([0-9]*\)$/\1 \2 \3/p' \
  "$logs/points.log" | tail -1)"
read -r run_count run_problems <<<"${run:-0 1}"
read -r loss_count loss_problems <<<"${losses:-0 1}"
read -r armed hit point_problems <<<"${points:-0 0 1}"
# A driver that failed without its figure line counts as one problem.
if [ "$trials_rc" -ne 0 ] && [ "$run_problems" -eq 0 ]; then run_problems=1; fi
if [ "$losses_rc" -ne 0 ] && [ "$loss_problems" -eq 0 ]; then loss_problems=1; fi
if [ "$points_rc" -ne 0 ] && [ "$point_problems" -eq 0 ]; then point_problems=1; fi
problems=$((run_problems + loss_problems + point_problems))
echo "crash trials run: $run_count, power-loss trials run: $loss_count, crash points armed: $armed, hit: $hit," \
  "power losses at random instants: ${instants:-0}, problems found: $problems"
[ "$problems" -eq 0 ]
