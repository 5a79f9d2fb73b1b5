#!/usr/bin/env bash
# A single-node Slurm cluster on this machine, for the backend test: munged,
# slurmctld and slurmd, talking only over 127.0.0.1, with their configuration,
# state and logs in one folder.
#   tools/slurm.sh start [DIR]   starts it (DIR: default /tmp/sorvaten-slurm);
#                                prints the line SLURM_CONF=DIR/slurm.conf, the
#                                setting that sbatch, squeue and scancel need
#   tools/slurm.sh stop [DIR]    stops the processes that start recorded in
#                                DIR/pids, by their ids (nothing else)
#   tools/slurm.sh check         exits 0 when this machine can run it: root,
#                                and the programs of `tools/deps.sh cluster`
# Needs root: munged runs as the munge user, and slurmd starts jobs as the
# user who submitted them.
set -euo pipefail

action=${1:-}
dir=${2:-${SORVATEN_SLURM_DIR:-/tmp/sorvaten-slurm}}
# The daemons each run in the foreground under a pid this script knows: the
# shell's own background job, with `exec` rather than a fork in between.
programs=(munged slurmctld slurmd sbatch squeue)

missing() {
  local out=()
  [ "$(id -u)" = 0 ] || out+=("root")
  for p in "${programs[@]}"; do command -v "$p" >/dev/null 2>&1 || out+=("$p"); done
  command -v setpriv >/dev/null 2>&1 || out+=("setpriv")
  echo "${out[*]:-}"
}

# Sends SIGTERM to each recorded process that is still the program it was
# started as, waits up to 10 s for them to end, then SIGKILL to those left.
stop_cluster() {
  local file="$dir/pids"
  [ -f "$file" ] || return 0
  local alive=()
  while read -r pid name; do
    [ -n "$pid" ] || continue
    if [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm")" = "$name" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      alive+=("$pid:$name")
    fi
  done <"$file"
  for _ in $(seq 1 100); do
    local left=()
    for entry in "${alive[@]:-}"; do
      [ -n "$entry" ] || continue
      pid=${entry%%:*}; name=${entry#*:}
      if [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm")" = "$name" ]; then left+=("$entry"); fi
    done
    alive=("${left[@]:-}")
    [ -z "${alive[*]:-}" ] && break
    sleep 0.1
  done
  for entry in "${alive[@]:-}"; do
    [ -n "$entry" ] || continue
    kill -KILL "${entry%%:*}" 2>/dev/null || true
  done
  rm -f "$file"
  if [ -f "$dir/munge-dir" ]; then
    local mdir
    mdir=$(cat "$dir/munge-dir")
    case "$mdir" in /tmp/sorvaten-munge.*) rm -rf "$mdir" ;; esac
    rm -f "$dir/munge-dir"
  fi
}

# Waits up to `2` seconds for the command `1` to succeed.
wait_for() {
  local what=$1 seconds=$2
  for _ in $(seq 1 $((seconds * 10))); do
    if eval "$what" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

fail() {
  echo "tools/slurm.sh: $*" >&2
  for log in munged.out slurmctld.log slurmd.log; do
    [ -f "$dir/$log" ] && { echo "--- $dir/$log" >&2; tail -n 20 "$dir/$log" >&2; }
  done
  stop_cluster
  exit 1
}

start_cluster() {
  stop_cluster
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -rf "$dir/state" "$dir/spool"
  mkdir -p "$dir/state" "$dir/spool"
  : >"$dir/pids"

  # munge: its own key, readable by the munge user alone (munged refuses a
  # key that others can read), and its files and socket in a folder of that
  # user, so that a cluster started here leaves any other munged alone. The
  # folder is in /tmp, which the munge user can reach (DIR may be inside a
  # folder only root can enter, such as R's session folder).
  local mdir
  mdir=$(mktemp -d /tmp/sorvaten-munge.XXXXXX)
  echo "$mdir" >"$dir/munge-dir"
  chown munge:munge "$mdir"
  chmod 0700 "$mdir"
  head -c 1024 /dev/urandom >"$mdir/munge.key"
  chown munge:munge "$mdir/munge.key"
  chmod 0400 "$mdir/munge.key"
  setpriv --reuid=munge --regid=munge --init-groups \
    munged --foreground --force --key-file="$mdir/munge.key" --log-file="$mdir/munged.log" \
    --seed-file="$mdir/munged.seed" --socket="$mdir/munge.socket" \
    --pid-file="$mdir/munged.pid" >>"$dir/munged.out" 2>&1 &
  echo "$! munged" >>"$dir/pids"
  wait_for "[ -S '$mdir/munge.socket' ]" 10 || fail "munged did not start"

  local cpus
  cpus=$(nproc)
  cat >"$dir/slurm.conf" <<EOF
ClusterName=sorvaten
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmctldPort=${SORVATEN_SLURMCTLD_PORT:-6817}
SlurmdPort=${SORVATEN_SLURMD_PORT:-6818}
AuthType=auth/munge
AuthInfo=socket=$mdir/munge.socket
CryptoType=crypto/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MinJobAge=30
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SlurmctldTimeout=30
SlurmdTimeout=30
MessageTimeout=10
NodeName=localhost NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus State=UNKNOWN
PartitionName=main Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$dir/slurm.conf"

  slurmctld -D -i -f "$SLURM_CONF" >>"$dir/slurmctld.out" 2>&1 &
  echo "$! slurmctld" >>"$dir/pids"
  wait_for "scontrol ping | grep -q UP" 20 || fail "slurmctld did not answer"
  # -N: the node's name in slurm.conf, whatever this machine's host name
  slurmd -D -N localhost -f "$SLURM_CONF" >>"$dir/slurmd.out" 2>&1 &
  echo "$! slurmd" >>"$dir/pids"
  wait_for "sinfo -h -N -o %T | grep -Eq '^(idle|mixed|allocated)'" 30 || fail "the node did not come up"
  echo "SLURM_CONF=$SLURM_CONF"
}

case "$action" in
  start)
    gap=$(missing)
    [ -z "$gap" ] || { echo "tools/slurm.sh: needs $gap (tools/deps.sh cluster, as root)" >&2; exit 1; }
    start_cluster ;;
  stop) stop_cluster ;;
  check)
    gap=$(missing)
    if [ -n "$gap" ]; then echo "missing: $gap"; exit 1; fi ;;
  *) echo "usage: tools/slurm.sh start|stop [DIR] | check" >&2; exit 2 ;;
esac
