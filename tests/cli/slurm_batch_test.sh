#!/usr/bin/env bash
# A batch through scripts/slurm-batch.sh on a real Slurm cluster of three slurmd nodes on this
# machine (munged, slurmctld, slurmd -N n1..n3, all on 127.0.0.1 and unusual ports, everything
# under one scratch folder): its merged summary, JUnit and statistics equal those of the same
# batch on one machine, and its tasks ran on more than one node. Every daemon is stopped by its
# PID, whatever happens. Exit 77 (skipped) only when the daemons cannot run here at all.
#   slurm_batch_test.sh BRINMOSS-DIFF SLURM-BATCH-SCRIPT
set -euo pipefail
program=$(realpath "$1")
batch_script=$(realpath "$2")
skip=77

scratch=$(mktemp -d /tmp/brinmoss-slurm-XXXXXX)
chmod 755 "$scratch"
daemon_pids=()
stop_daemons() {
  local pid
  for pid in "${daemon_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${daemon_pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop_daemons EXIT

fail() { echo "FAIL: $*" >&2; for f in "$scratch"/log/*; do [ -f "$f" ] && { echo "== $f"; tail -20 "$f"; }; done >&2; exit 1; }
skip_because() { echo "SKIP: $*" >&2; for f in "$scratch"/log/*; do [ -f "$f" ] && { echo "== $f"; tail -20 "$f"; }; done >&2; exit $skip; }

for tool in munged mungekey slurmctld slurmd sbatch squeue sinfo; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs slurm-wlm and munge)"
done

# Four free ports in a row, away from the usual ones.
port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
base=0
for _ in $(seq 50); do
  candidate=$(( 42000 + RANDOM % 20000 ))
  if port_free "$candidate" && port_free $((candidate + 1)) && port_free $((candidate + 2)) && port_free $((candidate + 3)); then
    base=$candidate; break
  fi
done
[ "$base" -gt 0 ] || fail "no four free ports in a row"

mkdir -p "$scratch"/{munge,state,spool,run,log,data}
chmod a+x "$scratch/munge"
user=$(id -un)
host=$(hostname -s)
socket=$scratch/munge/munge.socket
mungekey --create --keyfile="$scratch/munge/munge.key" 2>"$scratch/log/mungekey.log" \
  || skip_because "mungekey cannot create a key as $user"
munged --socket="$socket" --key-file="$scratch/munge/munge.key" --pid-file="$scratch/run/munged.pid" \
  --log-file="$scratch/log/munged.log" --seed-file="$scratch/munge/munge.seed" 2>>"$scratch/log/munged.log" \
  || skip_because "munged does not start as $user"
daemon_pids+=("$(cat "$scratch/run/munged.pid")")

export SLURM_CONF=$scratch/slurm.conf
cat > "$SLURM_CONF" <<CONF
ClusterName=brinmoss
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$base
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
MailProg=/bin/true
SchedulerParameters=batch_sched_delay=0,bf_interval=1
ReturnToService=2
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool/%n
SlurmctldPidFile=$scratch/run/slurmctld.pid
SlurmdPidFile=$scratch/run/slurmd-%n.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd-%n.log
NodeName=n[1-3] NodeHostname=$host NodeAddr=127.0.0.1 Port=[$((base + 1))-$((base + 3))] CPUs=1 State=UNKNOWN
PartitionName=batch Nodes=n[1-3] Default=YES MaxTime=INFINITE State=UP LLN=YES
CONF

start_daemon() {  # pid-file command...
  local pid_file=$1; shift
  "$@" 2>>"$scratch/log/start.log" || skip_because "$1 does not start as $user"
  for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.05; done
  [ -s "$pid_file" ] || skip_because "$1 left no PID file"
  daemon_pids+=("$(cat "$pid_file")")
}
start_daemon "$scratch/run/slurmctld.pid" slurmctld
for node in n1 n2 n3; do
  mkdir -p "$scratch/spool/$node"
  start_daemon "$scratch/run/slurmd-$node.pid" slurmd -N "$node"
done
# Nodes register within a second or two.
for _ in $(seq 150); do
  idle=$(sinfo -h -N -o '%N %T' 2>/dev/null | grep -c ' idle' || true)
  [ "$idle" -eq 3 ] && break
  sleep 0.2
done
[ "$idle" -eq 3 ] || skip_because "the three nodes did not come up: $(sinfo -h -N -o '%N %T' 2>&1 | tr '\n' ' ')"

# The pairs: identical, differing at frame 5 only, not a video, two without a name, and one split
# into three ranges (rows that land on three different tasks).
cd "$scratch/data"
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 12 -c:v ffv1 base.avi
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 12 \
  -vf "drawbox=x=10:y=10:w=10:h=10:color=white:t=fill:enable='eq(n,5)'" -c:v ffv1 box.avi
echo "not a video" > text.txt
cat > list.csv <<LIST
name,video1,video2,from,to
same,base.avi,base.avi,,
differs,base.avi,box.avi,,
broken,text.txt,base.avi,,
,box.avi,base.avi,,
,box.avi,box.avi,,
long,base.avi,box.avi,8,
long,base.avi,box.avi,,4
long,base.avi,box.avi,4,8
LIST

set +e
"$program" -q -t 5 --batch list.csv --out-dir "$scratch/local"
local_status=$?
BRINMOSS_DIFF=$program BRINMOSS_SHARDS=3 bash "$batch_script" list.csv "$scratch/cluster" -t 5
cluster_status=$?
set -e
[ "$local_status" -eq 2 ] || fail "the batch on one machine ended with $local_status, not 2"
[ "$cluster_status" -eq "$local_status" ] || fail "the batch on Slurm ended with $cluster_status, on one machine $local_status"
for file in summary.json junit.xml index.html same/stats.json differs/stats.json box-vs-base/stats.json box-vs-box/stats.json \
            long/stats.json long/report.html; do
  cmp "$scratch/local/$file" "$scratch/cluster/$file" || fail "$file differs between Slurm and one machine"
done
python3 - "$scratch/cluster" <<'PY' || fail "the merged results are not the batch's"
import json, sys, xml.etree.ElementTree as ET
folder = sys.argv[1]
summary = json.load(open(folder + "/summary.json"))
status = {p["name"]: p["status"] for p in summary["pairs"]}
assert status == {"same": 0, "differs": 1, "broken": 2, "box-vs-base": 1, "box-vs-box": 0, "long": 1}, status
long = next(p for p in summary["pairs"] if p["name"] == "long")
assert long["frames_compared"] == 12 and long["frames_differing"] == 1, long
suite = ET.parse(folder + "/junit.xml").getroot()
assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("6", "3", "1"), suite.attrib
PY
nodes=$(cat "$scratch"/cluster/.shards/task-*.out | sed -n 's/^shard .* on //p' | sort -u | wc -l)
[ "$nodes" -ge 2 ] || fail "the tasks ran on $nodes node(s): $(cat "$scratch"/cluster/.shards/task-*.out)"
echo "the batch on Slurm (3 tasks on $nodes nodes) equals the batch on one machine"
