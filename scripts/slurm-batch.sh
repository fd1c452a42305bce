#!/usr/bin/env bash
# Runs a brinmoss-diff batch on the Slurm cluster that sbatch, squeue and SLURM_CONF in the
# environment name: one array job whose task I does the list's rows I, I+N, ... (--shard I/N),
# and a merge job after it that writes DIR's summary.json, junit.xml and index.html.
#   slurm-batch.sh LIST DIR [comparison options]
# DIR must be on storage every node sees, and so must the videos and the program
# ($BRINMOSS_DIFF, else build/cli/brinmoss-diff of this checkout). Relative paths in LIST are
# relative to the current folder, as on one machine. $BRINMOSS_SHARDS tasks (default: one per
# data row, at most 64); $BRINMOSS_SBATCH_OPTIONS are handed to both sbatch calls (a partition,
# say). Exits with the merge's status: 0 every pair identical, 1 some differ, 2 trouble.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: slurm-batch.sh LIST DIR [comparison options]" >&2
  exit 2
fi
list=$(realpath -- "$1")
mkdir -p -- "$2"
dir=$(realpath -- "$2")
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath -- "${BRINMOSS_DIFF:-$here/build/cli/brinmoss-diff}")
[ -x "$program" ] || { echo "slurm-batch.sh: no brinmoss-diff at $program" >&2; exit 2; }
[ -r "$list" ] || { echo "slurm-batch.sh: cannot read the list: $list" >&2; exit 2; }

# A task per data row (a quoted line break may make this a few too many: such tasks do nothing).
rows=$(( $(grep -c '[^[:space:]]' "$list" || true) - 1 ))
shards=${BRINMOSS_SHARDS:-$(( rows < 1 ? 1 : rows > 64 ? 64 : rows ))}
read -r -a sbatch_options <<< "${BRINMOSS_SBATCH_OPTIONS:-}"

# What shards of an earlier batch left would pass for this one's results: the merge trusts
# only lists that this batch's tasks write.
work="$dir/.shards"
rm -rf -- "$work"
mkdir -p -- "$work"

quoted_options=""
for option in "$@"; do quoted_options+=" $(printf '%q' "$option")"; done
cat > "$work/task.sh" <<TASK
#!/usr/bin/env bash
echo "shard \$SLURM_ARRAY_TASK_ID/\$SLURM_ARRAY_TASK_COUNT on \$SLURMD_NODENAME"
exec $(printf '%q' "$program")$quoted_options -q --batch $(printf '%q' "$list") --out-dir $(printf '%q' "$dir") \\
  --shard "\$SLURM_ARRAY_TASK_ID/\$SLURM_ARRAY_TASK_COUNT"
TASK
cat > "$work/merge.sh" <<MERGE
#!/usr/bin/env bash
$(printf '%q' "$program") --merge $(printf '%q' "$dir")
echo \$? > $(printf '%q' "$work/merge-status")
MERGE

array=$(sbatch --parsable "${sbatch_options[@]}" --job-name=brinmoss-diff --chdir="$PWD" \
          --array="0-$((shards - 1))" --output="$work/task-%a.out" "$work/task.sh")
array=${array%%;*}
# afterany: a task whose pairs differ ends with status 1, which afterok would wait on forever;
# the merge reports whatever a task did not leave.
merge=$(sbatch --parsable "${sbatch_options[@]}" --job-name=brinmoss-diff-merge --chdir="$PWD" \
          --dependency="afterany:$array" --kill-on-invalid-dep=yes --output="$work/merge.out" "$work/merge.sh")
merge=${merge%%;*}
echo "slurm-batch.sh: $shards tasks in job $array, merge in job $merge" >&2

# squeue lists a job until it has ended, then nothing, or an error once it is forgotten; any
# other error (a busy controller) is asked again.
while [ ! -s "$work/merge-status" ]; do
  if state=$(squeue -h -j "$merge" -o %T 2>&1); then
    [ -n "$state" ] || break
  else
    case "$state" in *"Invalid job id"*) break ;; esac
  fi
  sleep 0.5
done
cat "$work/merge.out" 2>/dev/null || true
if [ ! -s "$work/merge-status" ]; then
  echo "slurm-batch.sh: the merge job $merge left no status (see $work/merge.out)" >&2
  exit 2
fi
exit "$(cat "$work/merge-status")"
