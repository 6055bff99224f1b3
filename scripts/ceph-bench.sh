#!/usr/bin/env bash
# The pool copy against the cluster's own ceiling, measured in the same run on
# the single-node cluster of scripts/ceph-cluster.sh:
#   - push throughput beside `rados bench write` of the push's object size
#     (4 MiB), one operation in flight (as a push sends) and 16;
#   - serve-from-pool read throughput (nbdcopy of a served RP) beside
#     `rados bench seq` of the same objects, and beside serving the local store;
#   - several VMs pushing at once.
# Prints a Markdown table (and appends it to --out when given). Nothing here
# is a pass or fail: the figures are for bench/results/ceph.md.
#
#   scripts/ceph-bench.sh [--build DIR] [--dir CLUSTER_DIR] [--mib N] [--vms N] [--out FILE]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
cluster=""
mib=256
vms=4
out=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift ;;
    --dir) cluster="$2"; shift ;;
    --mib) mib="$2"; shift ;;
    --vms) vms="$2"; shift ;;
    --out) out="$2"; shift ;;
    *) echo "ceph-bench.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

tool="$build/tools/rpstore"
[ -x "$tool" ] || { echo "ceph-bench.sh: no $tool (build first)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/rpstore-ceph-bench-XXXXXX")"
own_cluster=0
if [ -z "$cluster" ]; then
  cluster="$work/ceph"
  own_cluster=1
fi
cleanup() {
  if [ "$own_cluster" = 1 ]; then bash "$here/scripts/ceph-cluster.sh" stop --dir "$cluster" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
bash "$here/scripts/ceph-cluster.sh" start --dir "$cluster" >&2
set -a
. "$cluster/env"
set +a
export RPSTORE_LOG_FILE="$work/library.log"
rados_() { rados -c "$RPSTORE_CEPH_CONF" -n "$RPSTORE_CEPH_CLIENT" -k "$RPSTORE_CEPH_KEYRING" -p "$RPSTORE_CEPH_POOL" "$@"; }

now() { date +%s.%N; }
rate() { awk -v bytes="$1" -v start="$2" -v end="$3" 'BEGIN { printf "%.1f", bytes / 1048576 / (end - start) }'; }
bench_mb() { awk '/^Bandwidth \(MB\/sec\)/ { print $3 }'; }

# The cluster's ceiling: writes and sequential reads of 4 MiB objects.
seconds=10
w1="$(rados_ bench "$seconds" write -b 4194304 -t 1 --no-cleanup --run-name t1 2>/dev/null | bench_mb)"
r1="$(rados_ bench "$seconds" seq -t 1 --run-name t1 2>/dev/null | bench_mb)"
rados_ cleanup --run-name t1 >/dev/null 2>&1 || true
w16="$(rados_ bench "$seconds" write -b 4194304 -t 16 --no-cleanup --run-name t16 2>/dev/null | bench_mb)"
r16="$(rados_ bench "$seconds" seq -t 16 --run-name t16 2>/dev/null | bench_mb)"
rados_ cleanup --run-name t16 >/dev/null 2>&1 || true

# One VM of $mib MiB of random data in one RP, pushed whole, then once more
# with nothing new.
head -c "$((mib << 20))" /dev/urandom >"$work/disk.img"
"$tool" protect --store "$work/store" --vm bench --disk disk.img "$work/disk.img" >/dev/null
start="$(now)"
"$tool" push --store "$work/store" --vm bench --json >"$work/push.json"
end="$(now)"
sent="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bytes_sent"])' "$work/push.json")"
push_rate="$(rate "$sent" "$start" "$end")"
start="$(now)"
"$tool" push --store "$work/store" --vm bench >/dev/null
end="$(now)"
repush="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')"

# Serving the RP from the pool and from the local store.
rp="$("$tool" rps --store "$work/store" --vm bench --json | python3 -c 'import json,sys; print(json.load(sys.stdin)[-1]["seq"])')"
serve() {
  local what="$1"; shift
  rm -f "$work/served.img"
  start="$(now)"
  "$tool" serve "$@" --vm bench --rp "$rp" --disk disk.img --socket "$work/$what.sock" -- \
    --run "nbdcopy \"\$uri\" $work/served.img" >/dev/null 2>"$work/$what.log"
  end="$(now)"
  cmp -s "$work/served.img" "$work/disk.img" || { echo "ceph-bench.sh: the $what copy differs" >&2; exit 1; }
  rate "$((mib << 20))" "$start" "$end"
}
serve_pool="$(serve pool --pool "$RPSTORE_CEPH_POOL")"
serve_local="$(serve local --store "$work/store")"

# Several VMs pushing at once, each $((mib / vms)) MiB.
each=$((mib / vms))
for i in $(seq 1 "$vms"); do
  head -c "$((each << 20))" /dev/urandom >"$work/disk$i.img"
  "$tool" protect --store "$work/store" --vm "bench$i" --disk disk.img "$work/disk$i.img" >/dev/null
done
start="$(now)"
pids=()
for i in $(seq 1 "$vms"); do
  "$tool" push --store "$work/store" --vm "bench$i" >/dev/null &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid"; done
end="$(now)"
parallel_rate="$(rate "$((each * vms << 20))" "$start" "$end")"

load="$(cut -d' ' -f1-3 /proc/loadavg)"
table="| figure | MiB/s |
|---|---|
| rados bench write, 4 MiB objects, 1 in flight | $w1 |
| rados bench write, 4 MiB objects, 16 in flight | $w16 |
| push of one VM ($mib MiB, 4 MiB chunks) | $push_rate |
| $vms VMs pushing at once ($each MiB each), together | $parallel_rate |
| rados bench seq, 1 in flight | $r1 |
| rados bench seq, 16 in flight | $r16 |
| nbdcopy of an RP served from the pool | $serve_pool |
| nbdcopy of the same RP served from the local store | $serve_local |

A second push with nothing new took $repush s. Load average at the end: $load ($(nproc) cores)."
echo "$table"
if [ -n "$out" ]; then
  { echo; echo "### $(date -u +%Y-%m-%dT%H:%MZ)"; echo; echo "$table"; } >>"$out"
fi
