#!/usr/bin/env bash
# Runs a brinmoss-diff batch on the Slurm cluster that sbatch, scontrol and SLURM_CONF in the
# environment name: one array job whose task I does the list's rows I, I+N, ... (--shard I/N),
# and a merge job after it that writes DIR's summary.json, junit.xml and index.html.
#   slurm-batch.sh LIST DIR [comparison options]
#   slurm-batch.sh EXPECTED_DIR ACTUAL_DIR DIR [comparison options]   (two folders compared)
# DIR must be on storage every node sees, and so must the videos and the program
# ($BRINMOSS_DIFF, else build/cli/brinmoss-diff of this checkout). Relative paths in LIST are
# relative to the current folder, as on one machine. $BRINMOSS_SHARDS tasks (default: one per
# data row, at most 64); $BRINMOSS_SBATCH_OPTIONS are handed to both sbatch calls (a partition,
# say). On a terminal one line shows the tasks done and the pairs differing so far. Exits with
# the merge's status as Slurm reports it: 0 every pair identical, 1 some differ, 2 trouble; a
# task that failed is named last, with the path of its log.
set -euo pipefail

say() { echo "slurm-batch.sh: $*" >&2; }

if [ $# -lt 2 ] || { [ -d "$1" ] && [ $# -lt 3 ]; }; then
  echo "usage: slurm-batch.sh LIST DIR [comparison options]" >&2
  echo "       slurm-batch.sh EXPECTED_DIR ACTUAL_DIR DIR [comparison options]" >&2
  exit 2
fi
# The count of tasks is checked as text before any arithmetic sees it: bash evaluates what it
# finds in an arithmetic expression, array subscripts and command substitutions included.
if [ -n "${BRINMOSS_SHARDS:-}" ] && ! [[ $BRINMOSS_SHARDS =~ ^[1-9][0-9]{0,5}$ ]]; then
  say "BRINMOSS_SHARDS is a number of tasks, 1 or more: $(printf '%q' "$BRINMOSS_SHARDS")"
  exit 2
fi
# Each task is a shard, and a shard sees only its own files: --accept is for a whole run.
for option in "$@"; do
  [ "$option" != --accept ] || { say "--accept needs the whole comparison: run brinmoss-diff --accept on one machine"; exit 2; }
done
# What each task is given: the list, or the two folders.
if [ -d "$1" ]; then
  inputs=("$(realpath -- "$1")" "$(realpath -- "$2")")
  shift
else
  inputs=(--batch "$(realpath -- "$1")")
fi
mkdir -p -- "$2"
dir=$(realpath -- "$2")
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath -- "${BRINMOSS_DIFF:-$here/build/cli/brinmoss-diff}")
[ -x "$program" ] || { say "no brinmoss-diff at $program"; exit 2; }

# A task per data row, or per file of the two folders (a quoted line break, a file that is
# not compared, may make this a few too many: such tasks do nothing).
if [ "${inputs[0]}" = --batch ]; then
  [ -r "${inputs[1]}" ] || { say "cannot read the list: ${inputs[1]}"; exit 2; }
  rows=$(( $(grep -c '[^[:space:]]' "${inputs[1]}" || true) - 1 ))
else
  rows=$(find "${inputs[@]}" -mindepth 1 -not -type d -printf '%P\n' | sort -u | wc -l)
fi
shards=${BRINMOSS_SHARDS:-$(( rows < 1 ? 1 : rows > 64 ? 64 : rows ))}
read -r -a sbatch_options <<< "${BRINMOSS_SBATCH_OPTIONS:-}"

# What shards of an earlier batch left would pass for this one's results: the merge trusts
# only lists that this batch's tasks write.
work="$dir/.shards"
rm -rf -- "$work"
mkdir -p -- "$work"
# Outcomes newer than this are this batch's.
submitted="$work/submitted"
: > "$submitted"

# Each job writes its own log into .shards, opened by its script: Slurm reads --output as a
# pattern (%a, %j, ... and %% for "%"; any backslash turns every pattern off, %a included,
# and the job's working folder is part of the pattern when the name is relative), and DIR may
# hold any of those. Slurm's own word on a task that it stopped is in its state (TIMEOUT,
# OUT_OF_MEMORY, ...), named at the end. The scripts run in the folder this one was started in.
submit_folder=$(printf '%q' "$PWD")
quoted_options=""
for option in "$@"; do quoted_options+=" $(printf '%q' "$option")"; done
quoted_inputs=""
for input in "${inputs[@]}"; do quoted_inputs+=" $(printf '%q' "$input")"; done
cat > "$work/task.sh" <<TASK
#!/usr/bin/env bash
exec >> $(printf '%q' "$work")/task-"\$SLURM_ARRAY_TASK_ID".out 2>&1 || exit 2
cd -- $submit_folder || exit 2
echo "shard \$SLURM_ARRAY_TASK_ID/\$SLURM_ARRAY_TASK_COUNT on \$SLURMD_NODENAME"
exec $(printf '%q' "$program")$quoted_options -q$quoted_inputs --out-dir $(printf '%q' "$dir") \\
  --shard "\$SLURM_ARRAY_TASK_ID/\$SLURM_ARRAY_TASK_COUNT"
TASK
cat > "$work/merge.sh" <<MERGE
#!/usr/bin/env bash
exec >> $(printf '%q' "$work/merge.out") 2>&1 || exit 2
cd -- $submit_folder || exit 2
exec $(printf '%q' "$program") --merge $(printf '%q' "$dir")
MERGE

array=$(sbatch --parsable "${sbatch_options[@]}" --job-name=brinmoss-diff --array="0-$((shards - 1))" \
          --output=/dev/null "$work/task.sh")
array=${array%%;*}
[[ $array =~ ^[0-9]+$ ]] || { say "sbatch gave no job id for the tasks: $array"; exit 2; }
# afterany: a task whose pairs differ ends with status 1, which afterok would wait on forever;
# the merge reports whatever a task did not leave.
if ! merge=$(sbatch --parsable "${sbatch_options[@]}" --job-name=brinmoss-diff-merge --dependency="afterany:$array" \
               --kill-on-invalid-dep=yes --output=/dev/null "$work/merge.sh"); then
  scancel "$array" 2>/dev/null || true
  say "the merge job could not be submitted; the tasks (job $array) are cancelled"
  exit 2
fi
merge=${merge%%;*}
say "$shards tasks in job $array, merge in job $merge"

# Slurm's record of a job, one line per job or array task (scontrol keeps a record for
# MinJobAge after the job ends). Fields are read leftmost: those that can hold DIR (WorkDir,
# Command, StdOut) come after JobState and ExitCode.
field() {  # record name
  [[ $1 =~ (^|[[:space:]])$2=([^[:space:]]*) ]] && echo "${BASH_REMATCH[2]}"
}
is_over() {
  case $1 in COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY|PREEMPTED|BOOT_FAIL|DEADLINE) return 0 ;; esac
  return 1
}

# The tasks that have ended: their state and exit code (status:signal), kept once seen.
declare -A task_state=() task_exit=()
note_ended_tasks() {
  local records record index state
  records=$(scontrol -o show job "$array" 2>/dev/null) || return 0
  while IFS= read -r record; do
    [[ $record == JobId=* ]] || continue
    index=$(field "$record" ArrayTaskId) || continue
    state=$(field "$record" JobState) || continue
    if [[ $index =~ ^[0-9]+$ ]] && is_over "$state" && [ -z "${task_state[$index]:-}" ]; then
      task_state[$index]=$state
      task_exit[$index]=$(field "$record" ExitCode || echo "?")
    fi
  done <<< "$records"
}

# Pairs whose outcome (left by this batch's tasks) says they differ: a pair split into ranges
# counts once.
differing_pairs() {
  local file
  local -A folders=()
  while IFS= read -r -d '' file; do folders[${file%/*}]=1; done \
    < <(find "$dir" -mindepth 2 -maxdepth 2 -type f -name 'outcome*' -newer "$submitted" \
          -exec grep -lxZ 'status=1' {} + 2>/dev/null || true)
  echo "${#folders[@]}"
}

# Every few seconds: the tasks that ended, the merge's state, the progress line. The merge's
# exit code is Slurm's: scontrol's record, else accounting (sacct) where the cluster keeps it.
merge_state="" merge_exit=""
on_terminal=false
[ -t 2 ] && on_terminal=true
while :; do
  note_ended_tasks
  if record=$(scontrol -o show job "$merge" 2>&1); then
    merge_state=$(field "$record" JobState || true)
    merge_exit=$(field "$record" ExitCode || true)
    is_over "$merge_state" && break
  elif [[ $record == *"Invalid job id"* ]]; then
    accounted=$(sacct -n -P -X -j "$merge" -o State,ExitCode 2>/dev/null | head -n 1 || true)
    merge_state=${accounted%%|*}
    merge_state=${merge_state%% *}
    merge_exit=${accounted#*|}
    break
  fi
  if $on_terminal; then
    printf '\r%d/%d tasks done, %d pairs differing so far\033[K' "${#task_state[@]}" "$shards" "$(differing_pairs)" >&2
  fi
  sleep 3
done
note_ended_tasks
$on_terminal && printf '\r%d/%d tasks done, %d pairs differing\033[K\n' "${#task_state[@]}" "$shards" "$(differing_pairs)" >&2

cat -- "$work/merge.out" 2>/dev/null || true
# A task failed when Slurm stopped it, a signal ended it or it ended with a status above 1
# (1 is pairs that differ); its log says why. Its line comes last.
for index in $(printf '%s\n' "${!task_state[@]}" | sort -n); do
  state=${task_state[$index]} exit_code=${task_exit[$index]}
  if [ "$state" != COMPLETED ] && ! { [ "$state" = FAILED ] && [ "$exit_code" = 1:0 ]; }; then
    log="$work/task-$index.out"
    [ -e "$log" ] || log+=" (never written)"
    say "task $index ended $state (exit code $exit_code); its log: $log"
  fi
done
status=""
if [[ $merge_exit =~ ^([0-9]+):0$ ]] && { [ "$merge_state" = COMPLETED ] || [ "$merge_state" = FAILED ]; }; then
  status=${BASH_REMATCH[1]}
fi
if [ -z "$status" ] || [ "$status" -gt 2 ]; then
  say "the merge job $merge ended ${merge_state:-unknown to Slurm} (exit code ${merge_exit:-unknown}); its log: $work/merge.out"
  exit 2
fi
exit "$status"
