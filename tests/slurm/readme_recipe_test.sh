#!/bin/bash
# readme_recipe.sh names each way in which the recipe can drift apart: a copy of the README and
# of skq-render(1) is changed in one place per case, and the check must fail with the words
# given. The unchanged copy must pass.
# Usage: readme_recipe_test.sh SOURCE_DIR
set -u
src=$(cd "${1:?source folder}" && pwd)
check=$(dirname "$0")/readme_recipe.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# case name | file changed | sed expression | words the check must print
cases=(
    "shards other than tasks|README.md|0,/ID\/16/s//ID\/12/|--array=0-15 makes 16 tasks but --shard splits the songs 12 ways"
    "array shortened|README.md|s/--array=0-15/--array=0-11/|--array=0-11 makes 12 tasks"
    "jobs other than cores|README.md|0,/-j 8 -d wav/s//-j 4 -d wav/|a task of 8 cores renders 4 songs at a time"
    "list renamed on one side|README.md|s/> songs.txt/> list.txt/|find writes the list list.txt but skq-render reads --from-list songs.txt"
    "rerun changed beyond --array|README.md|/--array=5/,/shard/s/-j 8/-j 2/|the rerun differs from the submission in more than --array"
    "rerun of a task not in the array|README.md|s/--array=5 /--array=16 /|the rerun's task 16 is not one of the array's 0-15"
    "rerun block lost|README.md|/^    sbatch --array=5/,/shard/d|has 1 blocks with sbatch, not 2"
    "manual drifted|man/skq-render.1|s/\\\\-j 8 \\\\-d wav/\\\\-q \\\\-j 8 \\\\-d wav/|the Slurm examples of skq-render.1 are not the README's"
)

copy() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/man"
    cp "$src/README.md" "$work/tree/"
    cp "$src/man/skq-render.1" "$work/tree/man/"
}

copy
if ! out=$("$check" "$work/tree/README.md" 2>&1); then
    echo "FAIL: the unchanged recipe does not pass: $out"
    exit 1
fi
for entry in "${cases[@]}"; do
    IFS='|' read -r name file expr words <<<"$entry"
    copy
    sed -i "$expr" "$work/tree/$file"
    if cmp -s "$src/$file" "$work/tree/$file"; then
        echo "FAIL: $name: the change ($expr) changed nothing in $file"
        failures=$((failures + 1))
        continue
    fi
    if out=$("$check" "$work/tree/README.md" 2>&1); then
        echo "FAIL: $name: the check passed"
        failures=$((failures + 1))
    elif ! grep -qF -- "$words" <<<"$out"; then
        echo "FAIL: $name: the check did not say \"$words\" but:"$'\n'"$out"
        failures=$((failures + 1))
    fi
done
[ "$failures" = 0 ] || exit 1
echo "PASS: ${#cases[@]} drifts of the recipe named"
