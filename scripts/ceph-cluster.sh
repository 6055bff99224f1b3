#!/usr/bin/env bash
# A single-node Ceph cluster on this machine for the pool copy of VM stores:
# one monitor, one manager and one or more OSDs, with cephx on and a keyring of
# its own, all under one directory. No systemd: the daemons fork and leave pid
# files in DIR/run.
#
#   scripts/ceph-cluster.sh start  [--dir D] [--osds N] [--objectstore memstore|bluestore] [--pool P]
#   scripts/ceph-cluster.sh stop   [--dir D]
#   scripts/ceph-cluster.sh status [--dir D]
#   scripts/ceph-cluster.sh restart-osd|stop-osd|start-osd [--dir D] [--osd N]
#
# After start, DIR/ceph.conf names the cluster and DIR/client.rpstore.keyring
# holds the key of client.rpstore, whose caps reach the pool P (default
# "rpstore") only; DIR/env has the settings as shell assignments for tests
# (RPSTORE_CEPH_CONF, RPSTORE_CEPH_CLIENT, RPSTORE_CEPH_KEYRING,
# RPSTORE_CEPH_POOL). The admin key stays in DIR/admin.keyring. No key is
# ever printed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

command="${1:-}"
[ -n "$command" ] && shift
dir="${RPSTORE_CEPH_DIR:-/tmp/rpstore-ceph}"
osds=1
objectstore=bluestore
pool=rpstore
osd_index=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift ;;
    --dir=*) dir="${1#--dir=}" ;;
    --osds) osds="$2"; shift ;;
    --osds=*) osds="${1#--osds=}" ;;
    --objectstore) objectstore="$2"; shift ;;
    --objectstore=*) objectstore="${1#--objectstore=}" ;;
    --pool) pool="$2"; shift ;;
    --pool=*) pool="${1#--pool=}" ;;
    --osd) osd_index="$2"; shift ;;
    --osd=*) osd_index="${1#--osd=}" ;;
    *) echo "ceph-cluster.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
case "$objectstore" in memstore|bluestore) ;; *) echo "ceph-cluster.sh: --objectstore takes memstore or bluestore" >&2; exit 2 ;; esac
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
conf="$dir/ceph.conf"

log() { echo "ceph-cluster: $*" >&2; }
fail() {
  log "$*"
  for f in "$dir"/log/*.log; do
    [ -f "$f" ] || continue
    log "--- last lines of $f"
    tail -n 15 "$f" >&2 || true
  done
  exit 1
}

admin() { timeout 60 ceph -c "$conf" -n client.admin -k "$dir/admin.keyring" "$@"; }

# Waits until the command succeeds, for at most $1 seconds.
wait_for() {
  local limit="$1"; shift
  local start=$SECONDS
  until "$@" >/dev/null 2>&1; do
    if [ $((SECONDS - start)) -ge "$limit" ]; then
      return 1
    fi
    sleep 0.5
  done
}

pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

stop_daemons() {
  local any=0
  for pidfile in "$dir"/run/*.pid; do
    [ -f "$pidfile" ] || continue
    local pid
    pid="$(cat "$pidfile")"
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      any=1
    fi
  done
  if [ "$any" = 1 ]; then
    for _ in $(seq 1 40); do
      local alive=0
      for pidfile in "$dir"/run/*.pid; do
        [ -f "$pidfile" ] || continue
        kill -0 "$(cat "$pidfile")" 2>/dev/null && alive=1
      done
      [ "$alive" = 0 ] && break
      sleep 0.25
    done
    for pidfile in "$dir"/run/*.pid; do
      [ -f "$pidfile" ] || continue
      kill -9 "$(cat "$pidfile")" 2>/dev/null || true
    done
  fi
  rm -f "$dir"/run/*.pid
}

free_port() {
  # A port nobody listens on, picked by the kernel, for the monitor.
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_osd() {
  local id="$1"
  ceph-osd -c "$conf" -i "$id" --pid-file "$dir/run/osd.$id.pid" 2>>"$dir/log/osd.$id.stderr" ||
    fail "osd.$id did not start"
}

start() {
  # Always a new cluster: one left running (by a run that was stopped halfway,
  # perhaps with an OSD down) is stopped and replaced.
  bash "$here/scripts/deps.sh" ceph-mon ceph-mgr ceph-osd ceph-common librados-dev >&2
  stop_daemons
  rm -rf "$dir/mon" "$dir/mgr" "$dir/osd" "$dir/run" "$dir/log" "$dir"/*.keyring "$dir/env" "$conf" "$dir/monmap"
  mkdir -p "$dir/mon" "$dir/mgr" "$dir/osd" "$dir/run" "$dir/log"
  chmod 700 "$dir"
  local fsid port
  fsid="$(cat /proc/sys/kernel/random/uuid)"
  port="$(free_port)"
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$port
public network = 127.0.0.0/8
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
auth allow insecure global id reclaim = false
ms bind ipv6 = false
ms bind ipv4 = true
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 2
mon data avail crit = 1
osd objectstore = $objectstore
osd data = $dir/osd/\$cluster-\$id
osd memory target = 939524096
osd max object size = 134217728
memstore device bytes = 2147483648
bluestore block create = true
bluestore block size = 4294967296
bluestore fsck on mount = false
bluestore cache size = 134217728
osd op num shards = 2
osd op num threads per shard = 2
mon data = $dir/mon/\$cluster-\$id
mgr data = $dir/mgr/\$cluster-\$id
mgr initial modules =
mon osd full ratio = 0.97
mon osd nearfull ratio = 0.95
mon osd backfillfull ratio = 0.96

[client.admin]
keyring = $dir/admin.keyring
EOF
  ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool --create-keyring "$dir/admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' --cap mds 'allow *' >/dev/null
  ceph-authtool "$dir/mon.keyring" --import-keyring "$dir/admin.keyring" >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$port]" "$dir/monmap" >/dev/null
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/mon.keyring" \
    2>>"$dir/log/mon.a.stderr" || fail "the monitor's store could not be made"
  ceph-mon -c "$conf" -i a --pid-file "$dir/run/mon.a.pid" 2>>"$dir/log/mon.a.stderr" || fail "the monitor did not start"
  wait_for 60 admin mon stat || fail "the monitor does not answer"

  mkdir -p "$dir/mgr/ceph-x"
  admin auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' mds 'allow *' \
    -o "$dir/mgr/ceph-x/keyring" 2>/dev/null || fail "the manager's key could not be made"
  ceph-mgr -c "$conf" -i x --pid-file "$dir/run/mgr.x.pid" 2>>"$dir/log/mgr.x.stderr" || fail "the manager did not start"

  for i in $(seq 0 $((osds - 1))); do
    local uuid id
    uuid="$(cat /proc/sys/kernel/random/uuid)"
    id="$(admin osd new "$uuid" 2>/dev/null)" || fail "no id for a new OSD"
    mkdir -p "$dir/osd/ceph-$id"
    admin auth get-or-create "osd.$id" mon 'allow profile osd' mgr 'allow profile osd' osd 'allow *' \
      -o "$dir/osd/ceph-$id/keyring" 2>/dev/null || fail "the key of osd.$id could not be made"
    ceph-osd -c "$conf" -i "$id" --mkfs --osd-uuid "$uuid" 2>>"$dir/log/osd.$id.stderr" >/dev/null ||
      fail "the store of osd.$id could not be made"
    start_osd "$id"
  done
  wait_for 60 osds_up "$osds" || fail "the OSDs did not come up"

  admin osd pool create "$pool" 16 16 >/dev/null 2>&1 || fail "pool $pool could not be created"
  admin osd pool set "$pool" size 1 --yes-i-really-mean-it >/dev/null 2>&1 || true  # already 1 by default
  admin osd pool application enable "$pool" rpstore >/dev/null 2>&1 || fail "pool $pool could not be tagged"
  # The client of the store: it reads the maps and reaches this one pool only.
  admin auth get-or-create client.rpstore mon 'allow r' osd "allow rwx pool=$pool" \
    -o "$dir/client.rpstore.keyring" 2>/dev/null || fail "the key of client.rpstore could not be made"
  chmod 600 "$dir"/*.keyring
  wait_for 90 pool_writable "$pool" || fail "pool $pool takes no writes"
  cat >"$dir/env" <<EOF
RPSTORE_CEPH_CONF=$conf
RPSTORE_CEPH_CLIENT=client.rpstore
RPSTORE_CEPH_KEYRING=$dir/client.rpstore.keyring
RPSTORE_CEPH_POOL=$pool
RPSTORE_CEPH_DIR=$dir
EOF
  log "running in $dir (monitor on 127.0.0.1:$port, $osds $objectstore OSD(s), pool $pool)"
}

osds_up() {
  local want="$1" up
  up="$(admin osd stat -f json 2>/dev/null | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["num_up_osds"])')"
  [ "$up" -ge "$want" ]
}

pool_writable() {
  local pool="$1"
  echo probe | timeout 20 rados -c "$conf" -n client.rpstore -k "$dir/client.rpstore.keyring" -p "$pool" \
    put ceph-cluster-probe - && timeout 20 rados -c "$conf" -n client.rpstore -k "$dir/client.rpstore.keyring" \
    -p "$pool" rm ceph-cluster-probe
}

status() {
  if [ ! -f "$conf" ] || ! pid_alive "$dir/run/mon.a.pid"; then
    echo "not running ($dir)"
    return 1
  fi
  admin -s
}

stop_osd() {
  local pidfile="$dir/run/osd.$osd_index.pid"
  if pid_alive "$pidfile"; then
    kill "$(cat "$pidfile")"
    for _ in $(seq 1 240); do pid_alive "$pidfile" || break; sleep 0.25; done
  fi
  rm -f "$pidfile"
}

start_osd_again() {
  start_osd "$osd_index"
  wait_for 60 osds_up "$(ls "$dir"/osd | wc -l)" || fail "osd.$osd_index did not come back"
}

case "$command" in
  start) start ;;
  stop) stop_daemons; log "stopped ($dir)" ;;
  status) status ;;
  restart-osd) stop_osd; start_osd_again ;;
  stop-osd) stop_osd ;;
  start-osd) start_osd_again ;;
  *) echo "usage: ceph-cluster.sh start|stop|status|restart-osd|stop-osd|start-osd [--dir D] [--osds N] [--objectstore memstore|bluestore] [--pool P]" >&2; exit 2 ;;
esac
