#!/usr/bin/env bash
# The long modes of the reliability harnesses, one after the other, and their
# figures:
#   - fuzzing: every libFuzzer target for 10 minutes (scripts/fuzz.sh --long);
#   - fault injection: the generated fault tables with every occurrence of
#     every file operation (RPSTORE_FAULT_CASES=all), under AddressSanitizer;
#   - corruption: the whole damaged-file tables (RPSTORE_CORRUPTION_CASES=all),
#     under AddressSanitizer;
#   - crash trials and crash points (scripts/crash-trials.sh) and the soak
#     (scripts/soak.sh --long: 16 VM stores for an hour).
#   scripts/reliability.sh [--fuzz-seconds=N] [--skip-fuzz] [--skip-soak]
# (--skip-soak: for running scripts/soak.sh --long beside the rest instead).
# Prints one line per figure at the end and exits non-zero when a harness
# found a problem.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

fuzz_seconds=600
skip_fuzz=0
skip_soak=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --fuzz-seconds=*) fuzz_seconds="${1#--fuzz-seconds=}" ;;
    --skip-fuzz) skip_fuzz=1 ;;
    --skip-soak) skip_soak=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

problems=0
figures=()
logs="$(mktemp -d "${TMPDIR:-/tmp}/rpstore-reliability-XXXXXX")"
trap 'rm -rf "$logs"' EXIT

# ---- Fuzzing ---------------------------------------------------------------
if [ "$skip_fuzz" -eq 0 ]; then
  set +e
  bash scripts/fuzz.sh --seconds="$fuzz_seconds" | tee "$logs/fuzz.log"
  fuzz_rc=${PIPESTATUS[0]}
  set -e
  runs=0
  findings=0
  targets=0
  while read -r name target_runs seconds target_findings; do
    runs=$((runs + target_runs))
    findings=$((findings + target_findings))
    targets=$((targets + 1))
  done <build-fuzz/fuzz-summary.txt
  if [ "$fuzz_rc" -ne 0 ] && [ "$findings" -eq 0 ]; then
    findings=1
  fi
  problems=$((problems + findings))
  figures+=("corpus executions: $runs ($targets targets, $fuzz_seconds s each), problems found: $findings")
fi

# ---- Fault injection and corruption -----------------------------------------
bash scripts/deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRPSTORE_SANITIZE=address >/dev/null
cmake --build build-asan -j "$(nproc)" --target faultinjection_test corruption_test
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export RPSTORE_ASSERT_ABORT=1
export RPSTORE_LOG_FILE="$logs/rpstore.log"

run_suite() {
  local name="$1"
  shift
  set +e
  "$@" >"$logs/$name.log" 2>&1
  local rc=$?
  set -e
  local failed
  failed="$(grep -c '^\[  FAILED  \] [A-Za-z]*\.[A-Za-z]* (' "$logs/$name.log" || true)"
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
  fi
  if [ "$failed" -gt 0 ]; then
    echo "---- $name failed; the end of its output:"
    tail -60 "$logs/$name.log"
  fi
  problems=$((problems + failed))
  echo "$failed" >"$logs/$name.failed"
}

RPSTORE_FAULT_CASES=all run_suite faults build-asan/tests/faultinjection_test
cases=0
injected=0
while read -r c f; do
  cases=$((cases + c))
  injected=$((injected + f))
done < <(sed -n 's/^fault injection [a-z ]*: \([0-9]*\) cases, \([0-9]*\) faults injected$/\1 \2/p' "$logs/faults.log")
figures+=("faults injected: $injected in $cases cases, problems found: $(cat "$logs/faults.failed")")

RPSTORE_CORRUPTION_CASES=all run_suite corruption build-asan/tests/corruption_test
damaged="$(sed -n 's/^corruption [a-z]*: \([0-9]*\) damaged copies.*/\1/p' "$logs/corruption.log" |
  awk '{ total += $1 } END { print total + 0 }')"
figures+=("damaged files opened: ${damaged:-0}, problems found: $(cat "$logs/corruption.failed")")

# ---- Crash trials and the soak ------------------------------------------------
# Each harness has its own script whose long mode is run here; its figure line
# ends with "problems found: <n>" ("crash trials run: <n>, crash points armed:
# <n>, hit: <n>, problems found: <n>"; the soak's "VM-hours soaked: <h>,
# problems found: <n>").
run_harness() {
  local name="$1" pattern="$2"
  shift 2
  local script="scripts/$name.sh"
  if [ ! -f "$script" ]; then
    figures+=("$name: no harness yet ($script)")
    return
  fi
  set +e
  bash "$script" "$@" 2>&1 | tee "$logs/$name.log" | grep -E "$pattern"
  local rc=${PIPESTATUS[0]}
  set -e
  local line found
  line="$(grep -E "$pattern" "$logs/$name.log" | tail -1)"
  found="$(echo "$line" | sed -n 's/.*problems found: \([0-9]*\).*/\1/p')"
  if [ -z "$found" ] || { [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; }; then
    found=$(( ${found:-0} > 0 ? found : 1 ))
    echo "---- $name failed; the end of its output:"
    tail -40 "$logs/$name.log"
  fi
  problems=$((problems + found))
  figures+=("${line:-$name: no figures}")
}
# The crash harness's script runs its long mode (500 trials, every crash point
# at five passes) by default; its last figure line covers both.
run_harness crash-trials "^crash trials run: "
if [ "$skip_soak" -eq 0 ]; then
  run_harness soak "problems found: " --long
fi

echo
echo "Reliability figures"
for figure in "${figures[@]}"; do
  echo "  $figure"
done
echo "  problems found: $problems"
[ "$problems" -eq 0 ]
