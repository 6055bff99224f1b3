#!/usr/bin/env bash
# Builds the library in release mode and runs the end-to-end benchmark driver
# (rpstore-bench), each workload beside its physical baseline, median of the
# runs with min-max.
#   scripts/bench.sh                 full run (3 runs), table into bench/results/rpstore-bench.md
#   scripts/bench.sh --quick         smoke run of a few seconds (CI); its table goes to build-bench/
#   scripts/bench.sh --out FILE      the results file
# Other arguments go to rpstore-bench (for example --runs 5 --workloads ingest);
# rpstore-bench --help lists them. The work directory is under TMPDIR (default
# /tmp): it must lie on the file system to be measured.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

quick=0
out=""
driver_args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --quick) quick=1; driver_args+=("$1") ;;
    --out) shift; out="$1" ;;
    *) driver_args+=("$1") ;;
  esac
  shift
done

bash scripts/deps.sh

build=build-bench
jobs="$(nproc)"
if [ "$jobs" -gt 8 ]; then
  jobs=8
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRPSTORE_SANITIZE= -DRPSTORE_CRASH_POINTS=OFF -DRPSTORE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target rpstore_bench_driver

if [ -z "$out" ]; then
  if [ "$quick" -eq 1 ]; then
    out="$build/rpstore-bench-quick.md"
  else
    mkdir -p bench/results
    out="bench/results/rpstore-bench.md"
  fi
fi

# The state measured: taken before the run, as the results file written at
# the end would otherwise count as a local change.
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (with local changes)')"
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
start="$(date -u '+%Y-%m-%d %H:%M UTC')"
table="$(mktemp)"
trap 'rm -f "$table"' EXIT
"$build/bench/rpstore-bench" --markdown "$table" ${driver_args[@]+"${driver_args[@]}"}
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"

workdir="${TMPDIR:-/tmp}"
{
  echo "# rpstore-bench results"
  echo
  echo "- Date: $start to $(date -u '+%H:%M UTC')"
  echo "- Commit: $commit"
  echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) RAM, kernel $(uname -r)"
  echo "- Load average (1, 5, 15 min) at the start: $load_start; at the end: $load_end"
  echo "- Work directory file system: $(df -T "$workdir" | awk 'NR == 2 {print $2 " on " $1}')"
  echo "- Reproduce: \`scripts/bench.sh${driver_args[*]:+ ${driver_args[*]}}\` (release build in $build/, then \`$build/bench/rpstore-bench --markdown FILE${driver_args[*]:+ ${driver_args[*]}}\`)"
  echo
  echo "Each row is the median over the runs, min–max in brackets. Ratio: the store against its"
  echo "baseline (throughput: store / baseline; latency: baseline / store), 1 being the hardware's"
  echo "own figure, except where the measure names another ratio."
  echo
  cat "$table"
} > "$out"
echo "results: $out"
