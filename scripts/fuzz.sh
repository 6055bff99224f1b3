#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them on its seed
# corpus (fuzz/corpus/<target>/).
#   scripts/fuzz.sh --quick            about 30 s per target (continuous integration)
#   scripts/fuzz.sh --long             10 minutes per target
#   scripts/fuzz.sh --seconds=N        N seconds per target
#   scripts/fuzz.sh ... --target=NAME  only that target (journal_open, config, ...)
#   scripts/fuzz.sh ... --jobs=N       targets run side by side, N at a time
#   scripts/fuzz.sh ... --merge-corpus  afterwards add the inputs that reached new
#                                      code to fuzz/corpus/<target>/
# Every file a run writes lies in one temporary directory, removed at the end;
# inputs that break a target are copied to build-fuzz/findings/<target>/
# first. The last lines give per target the executions, the new corpus
# entries and the findings; the same figures go to build-fuzz/fuzz-summary.txt
# ("target runs seconds findings" per line). Exits non-zero when a target
# found a problem.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

seconds=30
only=""
jobs=""
merge=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --quick) seconds=30 ;;
    --long) seconds=600 ;;
    --seconds=*) seconds="${1#--seconds=}" ;;
    --target=*) only="${1#--target=}" ;;
    --jobs=*) jobs="${1#--jobs=}" ;;
    --merge-corpus) merge=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

# The library's own packages and the compiler with its fuzzing runtime.
bash scripts/deps.sh clang libclang-rt-14-dev

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRPSTORE_BUILD_FUZZ=ON \
  -DRPSTORE_BUILD_TESTS=OFF -DRPSTORE_BUILD_BENCH=OFF -DRPSTORE_BUILD_TOOLS=OFF >/dev/null

targets=()
for source in fuzz/fuzz_*.cpp; do
  name="$(basename "$source" .cpp)"
  name="${name#fuzz_}"
  if [ -z "$only" ] || [ "$only" = "$name" ]; then
    targets+=("$name")
  fi
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz target named $only" >&2
  exit 2
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
if [ -z "$jobs" ]; then
  # One core each, leaving one for the machine.
  jobs=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
fi

# Memory-backed when the machine has it: the targets sync their files, and
# many of them side by side would otherwise wait on the disk.
base="${TMPDIR:-/tmp}"
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  base=/dev/shm
fi
work="$(mktemp -d "$base/rpstore-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_target() {
  local name="$1"
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  # New inputs go to the run's own corpus; the committed seeds are only read.
  # The targets keep their files under TMPDIR.
  set +e
  TMPDIR="$dir/tmp" "$build/fuzz/fuzz_$name" "$dir/corpus" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1
  local rc=$?
  set -e
  echo "$rc" >"$dir/rc"
}

echo "Fuzzing ${targets[*]} for $seconds s each, $jobs at a time"
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

summary="$build/fuzz-summary.txt"
: >"$summary"
rm -rf "$build/findings"
failed=0
for name in "${targets[@]}"; do
  dir="$work/$name"
  rc="$(cat "$dir/rc")"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)"
  runs="${runs:-0}"
  added="$(find "$dir/corpus" -type f | wc -l)"
  # Slow inputs are reported too (slow-unit-*); only these are problems.
  findings="$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then
    findings=1  # the target died without leaving its input
  fi
  if [ "$findings" -gt 0 ]; then
    failed=1
    mkdir -p "$build/findings/$name"
    find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
      -exec cp {} "$build/findings/$name/" \;
    cp "$dir/log" "$build/findings/$name/log"
    echo "---- $name: the end of its log (all of it in $build/findings/$name/log)"
    tail -40 "$dir/log"
  fi
  echo "$name $runs $seconds $findings" >>"$summary"
  printf 'fuzz %-14s %10s executions in %4s s, %5s new corpus entries, %s findings\n' "$name" "$runs" "$seconds" \
    "$added" "$findings"
  grep '^rpstore-fuzz:' "$dir/log" | sort | uniq | head -20 || true
  if [ "$merge" -eq 1 ] && [ "$findings" -eq 0 ]; then
    before="$(find "fuzz/corpus/$name" -type f | wc -l)"
    TMPDIR="$dir/tmp" "$build/fuzz/fuzz_$name" -merge=1 -max_len=4096 "fuzz/corpus/$name" "$dir/corpus" \
      >"$dir/merge.log" 2>&1 || true
    echo "     $(( $(find "fuzz/corpus/$name" -type f | wc -l) - before )) inputs added to fuzz/corpus/$name"
  fi
done
exit "$failed"
