#!/usr/bin/env bash
# A batch through scripts/slurm-batch.sh on a real Slurm cluster of three slurmd nodes on this
# machine (munged, slurmctld, slurmd -N n1..n3, all on 127.0.0.1 and unusual ports, everything
# under one scratch folder): into a results folder whose name holds Slurm's pattern characters,
# a backslash and quotes, its merged summary, JUnit and statistics equal those of the same batch
# on one machine, its tasks ran on more than one node, the status is the merge's as Slurm gives
# it, a terminal sees the tasks counted and the last line names the log of the task that
# failed, and scontrol is asked every few seconds. A task killed by a signal is named with its
# log; task counts that are not positive numbers are refused unevaluated. Every daemon is
# stopped by its PID, whatever happens. Exit 77 (skipped) only when the daemons cannot run here.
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

for tool in munged mungekey slurmctld slurmd sbatch squeue scontrol sinfo script; do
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

# BRINMOSS_SHARDS is a positive number or refused, before anything is submitted, and never
# evaluated: bash arithmetic would run the command substitution in an array subscript.
for shards in 0 -1 abc 07 "2 " 1e3 '0x10' "PWD[\$(touch $scratch/ran)0]+2"; do
  set +e
  refusal=$(BRINMOSS_DIFF=$program BRINMOSS_SHARDS=$shards bash "$batch_script" list.csv "$scratch/refused" -t 5 2>&1)
  refusal_status=$?
  set -e
  [ "$refusal_status" -eq 2 ] || fail "BRINMOSS_SHARDS=$shards ended with $refusal_status, not 2: $refusal"
  [[ $refusal == "slurm-batch.sh: BRINMOSS_SHARDS is a number of tasks, 1 or more: "* ]] \
    || fail "BRINMOSS_SHARDS=$shards was not refused in one line: $refusal"
done
[ ! -e "$scratch/ran" ] || fail "BRINMOSS_SHARDS ran a command"
# --accept is a whole run's: refused before anything is made or submitted.
set +e
refusal=$(BRINMOSS_DIFF=$program bash "$batch_script" list.csv "$scratch/refused-accept" --accept 2>&1)
refusal_status=$?
set -e
[ "$refusal_status" -eq 2 ] && [ "$refusal" = "slurm-batch.sh: --accept needs the whole comparison: run brinmoss-diff --accept on one machine" ] \
  || fail "--accept was not refused in one line ($refusal_status): $refusal"
[ ! -e "$scratch/refused-accept" ] || fail "a refused batch made its folder"
[ -z "$(squeue -h -o %i)" ] || fail "a refused batch submitted jobs: $(squeue -h)"

# A results folder whose name holds Slurm's pattern characters (%a is a task's index, %% a
# percent sign, a backslash turns patterns off), spaces, quotes and a command substitution.
cluster="$scratch/cluster %a 100%% \\ 'single' \"double\" \$(touch ran)"
# scontrol through a wrapper that notes the time of every call: the script asks every few seconds.
mkdir -p "$scratch/wrapped"
real_scontrol=$(command -v scontrol)
cat > "$scratch/wrapped/scontrol" <<WRAP
#!/usr/bin/env bash
date +%s.%N >> $(printf '%q' "$scratch/scontrol-calls")
exec $(printf '%q' "$real_scontrol") "\$@"
WRAP
chmod +x "$scratch/wrapped/scontrol"

set +e
"$program" -q -t 5 --batch list.csv --out-dir "$scratch/local"
local_status=$?
# On a terminal (script gives it one), so that the progress line shows; the shell that script
# starts expands the names.
# shellcheck disable=SC2016
CLUSTER=$cluster BATCH_SCRIPT=$batch_script BRINMOSS_DIFF=$program BRINMOSS_SHARDS=3 PATH=$scratch/wrapped:$PATH \
  script -qefc 'bash "$BATCH_SCRIPT" list.csv "$CLUSTER" -t 5' /dev/null < /dev/null > "$scratch/terminal.out"
cluster_status=$?
set -e
[ "$local_status" -eq 2 ] || fail "the batch on one machine ended with $local_status, not 2"
[ "$cluster_status" -eq "$local_status" ] || fail "the batch on Slurm ended with $cluster_status, on one machine $local_status: $(cat "$scratch/terminal.out")"
[ ! -e "$scratch/data/ran" ] || fail "a command in the folder's name ran"
for file in summary.json index.html same/stats.json differs/stats.json box-vs-base/stats.json box-vs-box/stats.json \
            long/stats.json long/report.html; do
  cmp "$scratch/local/$file" "$cluster/$file" || fail "$file differs between Slurm and one machine"
done
# The same but for the time each case took.
without_times() { sed -E 's/ time="[0-9]+\.[0-9]{3}"//g' "$1"; }
cmp <(without_times "$scratch/local/junit.xml") <(without_times "$cluster/junit.xml") \
  || fail "junit.xml differs between Slurm and one machine"
python3 - "$cluster" <<'PY' || fail "the merged results are not the batch's"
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
nodes=$(cat "$cluster"/.shards/task-*.out | sed -n 's/^shard .* on //p' | sort -u | wc -l)
[ "$nodes" -ge 2 ] || fail "the tasks ran on $nodes node(s): $(cat "$cluster"/.shards/task-*.out)"
# The terminal saw the tasks counted and the pairs that differ (differs, box-vs-base and long,
# whose range 4-8 holds the differing frame); the task of the broken pair (row 2) ended with
# status 2, and the last line gives its log.
python3 - "$scratch/terminal.out" "$cluster" "$scratch/scontrol-calls" <<'PY' || fail "the terminal's lines are not the batch's: $(cat -v "$scratch/terminal.out")"
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace", newline="").read()
assert "\r3/3 tasks done, 3 pairs differing\x1b[K" in text, text
lines = [re.sub(r"\x1b\[K", "", line).split("\r")[-1] for line in text.replace("\r\n", "\n").split("\n")]
lines = [line for line in lines if line]
assert lines[-2].startswith("6 pairs: 2 identical, 3 differing, 1 in trouble"), lines
assert lines[-1] == "slurm-batch.sh: task 2 ended FAILED (exit code 2:0); its log: " + sys.argv[2] + "/.shards/task-2.out", lines
assert "shard 2/3" in open(sys.argv[2] + "/.shards/task-2.out").read()
calls = [float(t) for t in open(sys.argv[3])]
polls = [t for i, t in enumerate(calls) if i == 0 or t - calls[i - 1] > 2]  # the calls of one poll together
gaps = [b - a for a, b in zip(polls, polls[1:])]
assert gaps and min(gaps) >= 2.5, gaps
PY

# Two folders compared on Slurm: a nested differing file, a new and a deleted one, the same
# files as on one machine.
mkdir -p expected/scenes actual/scenes actual/added
cp base.avi expected/scenes/clip.avi; cp box.avi actual/scenes/clip.avi
cp base.avi expected/same.avi; cp base.avi actual/same.avi
cp base.avi expected/gone.avi; cp box.avi actual/added/new.avi
set +e
"$program" -q -t 5 "$scratch/data/expected" "$scratch/data/actual" --out-dir "$scratch/folders-local"
folders_local_status=$?
BRINMOSS_DIFF=$program BRINMOSS_SHARDS=2 bash "$batch_script" expected actual "$scratch/folders-cluster" -t 5 \
  > "$scratch/folders.out" 2>&1
folders_cluster_status=$?
set -e
[ "$folders_local_status" -eq 1 ] || fail "the folders on one machine ended with $folders_local_status, not 1"
[ "$folders_cluster_status" -eq 1 ] || fail "the folders on Slurm ended with $folders_cluster_status, not 1: $(cat "$scratch/folders.out")"
for file in summary.json index.html scenes/clip.avi/stats.json scenes/clip.avi/report.html same.avi/stats.json; do
  cmp "$scratch/folders-local/$file" "$scratch/folders-cluster/$file" || fail "$file of the folders differs between Slurm and one machine"
done
cmp <(without_times "$scratch/folders-local/junit.xml") <(without_times "$scratch/folders-cluster/junit.xml") \
  || fail "junit.xml of the folders differs between Slurm and one machine"
grep -q '"name": "added/new.avi".*"item": "new"' "$scratch/folders-cluster/summary.json" || fail "no new item in the folders' summary"

# A task killed by a signal: the merge finds its pair without a result, and the last line
# names the task's log.
cat > "$scratch/killed-diff" <<WRAP
#!/usr/bin/env bash
for argument in "\$@"; do [ "\$argument" != 1/3 ] || kill -KILL \$\$; done
exec $(printf '%q' "$program") "\$@"
WRAP
chmod +x "$scratch/killed-diff"
printf 'name,video1,video2\nsame,base.avi,base.avi\nkilled,base.avi,box.avi\nother,box.avi,box.avi\n' > killed.csv
set +e
BRINMOSS_DIFF=$scratch/killed-diff BRINMOSS_SHARDS=3 bash "$batch_script" killed.csv "$scratch/killed" -t 5 > "$scratch/killed.out" 2>&1
killed_status=$?
set -e
[ "$killed_status" -eq 2 ] || fail "the batch with a killed task ended with $killed_status, not 2: $(cat "$scratch/killed.out")"
[ "$(tail -n 1 "$scratch/killed.out")" = "slurm-batch.sh: task 1 ended FAILED (exit code 0:9); its log: $scratch/killed/.shards/task-1.out" ] \
  || fail "the last line does not name the killed task's log: $(cat "$scratch/killed.out")"
python3 - "$scratch/killed" <<'PY' || fail "the merge did not report the killed task's pair"
import json, sys
pairs = {p["name"]: p for p in json.load(open(sys.argv[1] + "/summary.json"))["pairs"]}
assert pairs["killed"]["status"] == 2 and pairs["killed"]["message"] == "no result: shard 1/3 left nothing", pairs["killed"]
assert pairs["same"]["status"] == 0 and pairs["other"]["status"] == 0, pairs
PY
echo "the batch on Slurm (3 tasks on $nodes nodes, results in a folder named with % and quotes) equals the batch on one machine"
