#!/bin/bash
# The Slurm recipe of the README's "Rendering many songs": the indented block that lists the
# songs and submits the job array, and the block that reruns one task. Checks that the two agree
# (the shard count is the array's size, each task renders with as many jobs as it has cores, the
# rerun is the same submission for one index of the array), that the examples of skq-render(1)
# (man/skq-render.1 beside the README) are the same commands, and, given a folder, writes there
# submit.sh, rerun.sh and recipe.env (the names and numbers that the commands use).
# Usage: readme_recipe.sh README [FOLDER]. Exit 0 when the recipe is whole and consistent.
set -u
readme=${1:?README}
out=${2:-}

failures=0
fail() {
    echo "FAIL: README Slurm recipe: $*"
    failures=$((failures + 1))
}

# The section's indented blocks that run sbatch, each as one line per command (continuations
# joined), separated by a line "--".
blocks=$(awk '
    /^## / { inside = ($0 == "## Rendering many songs"); next }
    !inside { next }
    /^    / { block = block substr($0, 5) "\n"; next }
    /^$/ && block != "" { next }
    { if (block ~ /sbatch /) printf "%s--\n", block; block = "" }
    END { if (block ~ /sbatch /) printf "%s--\n", block }
' "$readme" | sed -e ':a' -e '/\\$/N; s/\\\n *//; ta')
count=$(grep -c '^--$' <<<"$blocks")
if [ "$count" != 2 ]; then
    echo "FAIL: README Slurm recipe: \"## Rendering many songs\" has $count blocks with sbatch, not 2 (submit, rerun)"
    exit 1
fi
submit=$(awk '/^--$/ { exit } { print }' <<<"$blocks")
rerun=$(awk '/^--$/ { n++; next } n == 1 { print }' <<<"$blocks")

# The submission: the song list, then the array.
find_line=$(grep '^find ' <<<"$submit")
sbatch_line=$(grep '^sbatch ' <<<"$submit")
[ "$(wc -l <<<"$submit")" = 2 ] && [ -n "$find_line" ] && [ -n "$sbatch_line" ] ||
    fail "the submit block is not one find and one sbatch command: $submit"
corpus=$(sed -nE "s/^find ([^ ]+) -name '\*\.mid' > ([^ ]+)$/\1/p" <<<"$find_line")
list=$(sed -nE "s/^find ([^ ]+) -name '\*\.mid' > ([^ ]+)$/\2/p" <<<"$find_line")
[ -n "$corpus" ] && [ -n "$list" ] || fail "the find command is not: find CORPUS -name '*.mid' > LIST"

value() { sed -nE "s/.*$1.*/\\1/p" <<<"$sbatch_line"; }
last=$(value ' --array=0-([0-9]+) ')
cpus=$(value ' --cpus-per-task=([0-9]+) ')
wrap=$(value " --wrap '([^']*)'$")
jobs=$(sed -nE 's/^skq-render .*-j ([0-9]+) .*/\1/p' <<<"$wrap")
folder=$(sed -nE 's/^skq-render .*-d ([^ ]+) .*/\1/p' <<<"$wrap")
from=$(sed -nE 's/^skq-render .*--from-list ([^ ]+).*/\1/p' <<<"$wrap")
shards=$(sed -nE 's/^skq-render .*--shard \$SLURM_ARRAY_TASK_ID\/([0-9]+)( |$).*/\1/p' <<<"$wrap")
[ -n "$last" ] || fail "sbatch has no --array=0-LAST: $sbatch_line"
[ -n "$cpus" ] || fail "sbatch has no --cpus-per-task=N: $sbatch_line"
[ -n "$wrap" ] || fail "sbatch has no --wrap '...' at its end: $sbatch_line"
[ -n "$folder" ] || fail "skq-render in --wrap writes to no folder (-d): $wrap"
[ -n "$shards" ] || fail "skq-render in --wrap has no --shard \$SLURM_ARRAY_TASK_ID/N: $wrap"
if [ -n "$last" ] && [ -n "$shards" ] && [ "$shards" != $((last + 1)) ]; then
    fail "--array=0-$last makes $((last + 1)) tasks but --shard splits the songs $shards ways"
fi
[ -z "$jobs" ] || [ "$jobs" = "$cpus" ] ||
    fail "a task of $cpus cores renders $jobs songs at a time (-j $jobs)"
[ -n "$list" ] && [ "$from" = "$list" ] ||
    fail "find writes the list ${list:-?} but skq-render reads --from-list ${from:-?}"

# The rerun: the same submission but for one index of the array.
index=$(sed -nE 's/^sbatch --array=([0-9]+) .*/\1/p' <<<"$rerun")
if [ "$(wc -l <<<"$rerun")" != 1 ] || [ -z "$index" ]; then
    fail "the rerun block is not one sbatch --array=INDEX command: $rerun"
elif [ "${rerun/--array=$index /--array=0-$last }" != "$sbatch_line" ]; then
    fail "the rerun differs from the submission in more than --array: $rerun"
elif [ -n "$last" ] && [ "$index" -gt "$last" ]; then
    fail "the rerun's task $index is not one of the array's 0-$last"
fi

for script in "$submit" "$rerun"; do
    bash -n <<<"$script" 2>/dev/null || fail "not a shell command: $script"
done

# The manual's example blocks that run sbatch, unescaped, in the same form.
page=$(dirname "$readme")/man/skq-render.1
if [ -f "$page" ]; then
    examples=$(awk '
        /^\.EX/ { inside = 1; block = ""; next }
        /^\.EE/ { if (block ~ /sbatch /) printf "%s--\n", block; inside = 0; next }
        inside { block = block $0 "\n" }
    ' "$page" | sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\e/\\/g' |
        sed -e ':a' -e '/\\$/N; s/\\\n *//; ta')
    [ "$examples" = "$blocks" ] ||
        fail "the Slurm examples of skq-render.1 are not the README's:"$'\n'"$(diff <(echo "$blocks") <(echo "$examples"))"
else
    fail "no $page beside the README"
fi

[ "$failures" = 0 ] || exit 1
if [ -n "$out" ]; then
    printf '%s\n' "$submit" >"$out/submit.sh"
    printf '%s\n' "$rerun" >"$out/rerun.sh"
    cat >"$out/recipe.env" <<ENV
corpus=$corpus
list=$list
folder=$folder
last=$last
cpus=$cpus
shards=$shards
rerun_index=$index
ENV
fi
echo "README Slurm recipe: $((last + 1)) tasks of $cpus cores over $shards shards, rerun of task $index"
