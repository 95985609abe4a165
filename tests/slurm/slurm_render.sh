#!/bin/bash
# The README's Slurm recipe, run as it stands on a Slurm cluster of one node started here: munged,
# slurmctld and slurmd with their keys, state, spool, logs and sockets in a temporary folder,
# ports that nothing else listens on, and nothing of the system's configuration read. The job
# array renders the openmsx set while one task (the README's rerun example) is cancelled midway;
# the README's rerun of that task then completes the set. Every song is rendered once, by the
# task whose shard holds it, and each WAV is byte for byte the one skq-render writes for the
# song alone. At the end the jobs are cancelled and the daemons stopped by the pids started.
# Usage: slurm_render.sh SOURCE_DIR BUILD_DIR. Exit 77 (skipped) without root, Slurm, munge or
# the openmsx songs. KEEP=1 keeps the temporary folder.
set -u
src=$(cd "${1:?source folder}" && pwd)
build=$(cd "${2:?build folder}" && pwd)
openmsx=/usr/share/games/openttd/baseset/openmsx
here=$(cd "$(dirname "$0")" && pwd)
# Waits long enough for a busy machine, never for ever: each start of a daemon has its own
# bound, and the whole run one (within the test's time-out, so that the cluster is stopped).
start_limit_s=120
run_limit_s=1200

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "slurmd runs as root only"
export PATH=$build:$PATH:/usr/sbin:/sbin
for tool in munged slurmctld slurmd sbatch squeue scontrol scancel sinfo; do
    command -v "$tool" >/dev/null || skip "$tool is missing (make deps installs slurm-wlm and munge)"
done
compgen -G "$openmsx/*.mid" >/dev/null || skip "the openttd-openmsx songs are not installed"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
fatal() {
    echo "FAIL: $*"
    exit 1
}
note() { echo "$(date +%T) $*"; }

# A short path: the daemons' unix sockets must fit in 108 bytes.
tmp=$(mktemp -d /tmp/skq-slurm.XXXXXX) || fatal "no temporary folder"
# munged serves its socket only from a folder that everyone may pass through.
chmod 755 "$tmp"
c=$tmp/cluster  # the cluster's own files
run=$tmp/run    # the shared folder the jobs work in
mkdir -p "$c/state" "$c/spool" "$c/log" "$run"

# Nothing of an outer Slurm or of the user's kit settings reaches the jobs.
while read -r v; do unset "$v"; done < <(compgen -e | grep -E '^(SLURM|SBATCH|SALLOC|SRUN|SQUEUE|SINFO|SCONTROL)_')
while read -r v; do unset "$v"; done < <(compgen -e | grep -E '^SKQ_')
export XDG_CONFIG_HOME=$tmp/xdg/config XDG_STATE_HOME=$tmp/xdg/state XDG_RUNTIME_DIR=$tmp/xdg/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export SLURM_CONF=$c/slurm.conf

munged_pid="" slurmctld_pid="" slurmd_pid=""
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
# Ends a daemon started here: TERM, then KILL when it has not gone within 30 s.
stop_pid() {
    local pid=$1 i
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 300; i++)); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}
stop_cluster() {
    local i
    # The jobs first, so that no job step outlives its slurmd.
    if alive "$slurmctld_pid" && alive "$slurmd_pid"; then
        scancel --quiet --full --user=root 2>/dev/null
        for ((i = 0; i < 300; i++)); do
            [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    stop_pid "$slurmd_pid"
    stop_pid "$slurmctld_pid"
    stop_pid "$munged_pid"
    slurmd_pid="" slurmctld_pid="" munged_pid=""
}
finish() {
    stop_cluster
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap finish EXIT
trap 'echo "FAIL: stopped by a signal"; exit 1' INT TERM HUP

# The README's commands, and their names and numbers ($corpus, $list, $folder, $last, $cpus,
# $shards, $rerun_index).
"$here/readme_recipe.sh" "$src/README.md" "$tmp" || fatal "the README's recipe cannot be run"
. "$tmp/recipe.env"
# The node has the cores that two tasks at a time take, whatever the machine has.
node_cpus=$((2 * cpus))

# A port that no socket of this machine uses.
used_ports=""
free_port() {
    local port hex
    while :; do
        port=$((20000 + RANDOM % 40000))
        hex=$(printf '%04X' "$port")
        grep -qiE "^ *[0-9]+: [0-9A-F]+:$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null && continue
        case " $used_ports " in *" $port "*) continue ;; esac
        used_ports="$used_ports $port"
        echo "$port"
        return
    done
}

start_munge() {
    # A key of its own, 1 KiB, readable by its owner only.
    head -c 1024 /dev/urandom >"$c/munge.key" && chmod 0400 "$c/munge.key"
    munged -F --socket="$c/munge.socket" --key-file="$c/munge.key" --pid-file="$c/munged.pid" \
        --log-file="$c/log/munged.log" --seed-file="$c/munged.seed" >"$c/log/munged.out" 2>&1 &
    munged_pid=$!
    local i
    for ((i = 0; i < start_limit_s * 10; i++)); do
        [ -S "$c/munge.socket" ] && return 0
        alive "$munged_pid" || break
        sleep 0.1
    done
    cat "$c/log/munged.out" "$c/log/munged.log" 2>/dev/null
    fatal "munged did not start"
}

write_conf() {
    local host
    host=$(hostname -s)
    cat >"$SLURM_CONF" <<CONF
ClusterName=skqrender
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$c/munge.socket
CredType=cred/munge
StateSaveLocation=$c/state
SlurmdSpoolDir=$c/spool
SlurmctldPidFile=$c/slurmctld.pid
SlurmdPidFile=$c/slurmd.pid
SlurmctldLogFile=$c/log/slurmctld.log
SlurmdLogFile=$c/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
# The finished jobs' records stay for the test's own reading of them.
MinJobAge=3600
KillWait=10
# The node has the cores it is said to have, not the machine's.
SlurmdParameters=config_overrides
NodeName=skqnode NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$node_cpus State=UNKNOWN
PartitionName=render Nodes=skqnode Default=YES MaxTime=INFINITE State=UP
CONF
}

# slurmctld and slurmd in the foreground of a child each; the node idle, or false. A port taken
# meanwhile by another program is the usual reason to fail, so the caller tries new ones.
start_slurm() {
    write_conf
    slurmctld -D -f "$SLURM_CONF" >>"$c/log/slurmctld.out" 2>&1 &
    slurmctld_pid=$!
    slurmd -D -f "$SLURM_CONF" -N skqnode >>"$c/log/slurmd.out" 2>&1 &
    slurmd_pid=$!
    local i
    for ((i = 0; i < start_limit_s * 10; i++)); do
        [ "$(sinfo -h -n skqnode -o %T 2>/dev/null)" = idle ] && return 0
        alive "$slurmctld_pid" && alive "$slurmd_pid" || break
        sleep 0.1
    done
    return 1
}

t0=$(date +%s)
deadline=$((t0 + run_limit_s))
late() { [ "$(date +%s)" -gt "$deadline" ]; }
start_munge
for try in 1 2 3; do
    start_slurm && break
    echo "the cluster did not start (try $try); its logs end:"
    tail -n 5 "$c"/log/slurm*.log "$c"/log/slurm*.out 2>/dev/null
    stop_pid "$slurmd_pid"
    stop_pid "$slurmctld_pid"
    slurmd_pid="" slurmctld_pid=""
    [ "$try" = 3 ] && fatal "no Slurm cluster after 3 tries"
    rm -rf "$c/state"/* "$c/spool"/*
done
note "cluster up: node skqnode, $node_cpus CPUs, in $(($(date +%s) - t0)) s"

# The songs, and each alone as skq-render renders it: the WAVs the jobs must write.
mkdir -p "$run/$corpus"
cp "$openmsx"/*.mid "$run/$corpus/"
t=$(date +%s)
(cd "$run" && ls "$corpus"/*.mid | timeout $((deadline - $(date +%s))) xargs -P 4 -n 1 sh -c \
    'n=${1##*/}; exec skq-render -q -o "$0/${n%.mid}.wav" "$1"' "$tmp/alone") ||
    fatal "skq-render did not render every song alone"
song_count=$(ls "$run/$corpus"/*.mid | wc -l)
note "$song_count songs rendered alone in $(($(date +%s) - t)) s"

# The songs of shard K as the README defines it: every N-th of the sorted list from the K-th on.
shard_songs() {
    (cd "$run" && find "$corpus" -name '*.mid') | LC_ALL=C sort -u |
        awk -v k="$1" -v n="$shards" '(NR - 1) % n == k { sub(/.*\//, ""); sub(/\.mid$/, ""); print }'
}
# The songs that a task's output file names as rendered (or with "skipped", as skipped).
task_songs() {
    sed -nE "s#^$folder/(.*)\\.wav: $2(,.*)?\$#\\1#p" "$1" 2>/dev/null | LC_ALL=C sort
}
# "ArrayTaskId State ExitCode" of each task of a job, sorted by task.
task_states() {
    scontrol show job -o "$1" 2>/dev/null |
        sed -nE 's/.* ArrayTaskId=([0-9-]+) .* JobState=([A-Z_]+) .* ExitCode=([0-9:]+) .*/\1 \2 \3/p' |
        sort -n
}
# Waits until every task of the job has ended.
wait_job() {
    local job=$1 states
    for (( ; ; )); do
        states=$(task_states "$job")
        [ -n "$states" ] && ! grep -qvE ' (COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|PREEMPTED|BOOT_FAIL|DEADLINE|OUT_OF_MEMORY) ' <<<"$states" &&
            return 0
        if late; then
            squeue
            fatal "job $job has not ended within the test's $run_limit_s s"
        fi
        sleep 0.5
    done
}
submitted_job() { sed -nE 's/^Submitted batch job ([0-9]+)$/\1/p' "$1"; }

# The array, and task $rerun_index cancelled while it renders its first song.
t=$(date +%s)
(cd "$run" && bash -e "$tmp/submit.sh") >"$tmp/submit.out" 2>&1 || {
    cat "$tmp/submit.out"
    fatal "the README's submission failed"
}
job=$(submitted_job "$tmp/submit.out")
[ -n "$job" ] || fatal "sbatch said no job id: $(cat "$tmp/submit.out")"
note "job array $job submitted: tasks 0-$last"
mapfile -t cut_songs < <(shard_songs "$rerun_index")
cancelled=0
until late; do
    for name in "${cut_songs[@]}"; do
        if compgen -G "$run/$folder/.$name.wav.*.part" >/dev/null; then
            scancel "${job}_$rerun_index" && cancelled=1
            note "task $rerun_index cancelled while it rendered $name"
            break 2
        fi
    done
    task_states "$job" | grep -qE "^$rerun_index (COMPLETED|FAILED|CANCELLED)" && break
    sleep 0.05
done
[ "$cancelled" = 1 ] || fatal "task $rerun_index was not seen rendering, so not cancelled midway"
wait_job "$job"
note "job array $job ended in $(($(date +%s) - t)) s"

# Each task but the cancelled one completed and rendered its shard, and nothing else.
expected=""
for ((k = 0; k <= last; k++)); do expected+="$k $( [ "$k" = "$rerun_index" ] && echo CANCELLED || echo COMPLETED)"$'\n'; done
states=$(task_states "$job")
[ "$(cut -d' ' -f1-2 <<<"$states")" = "${expected%$'\n'}" ] ||
    fail "the tasks' states are not those expected (task $rerun_index cancelled, the others completed):"$'\n'"$states"
while read -r k state code; do
    [ "$state" = COMPLETED ] && [ "$code" != 0:0 ] && fail "task $k completed with exit code $code"
done <<<"$states"
for ((k = 0; k <= last; k++)); do
    log=$run/slurm-${job}_$k.out
    [ "$k" = "$rerun_index" ] && continue
    mine=$(shard_songs "$k" | LC_ALL=C sort)
    [ "$(task_songs "$log" rendered)" = "$mine" ] ||
        fail "task $k did not render just its shard ($(echo $mine)):"$'\n'"$(cat "$log")"
    grep -qE "^$(grep -c . <<<"$mine") rendered, 0 skipped, 0 failed in " "$log" ||
        fail "task $k's summary line is not its shard's:"$'\n'"$(cat "$log")"
done
cut_log=$run/slurm-${job}_$rerun_index.out
before=$(task_songs "$cut_log" rendered)
left=$(printf '%s\n' "${cut_songs[@]}" | LC_ALL=C sort | comm -23 - <(echo "$before" | grep .))
[ -n "$left" ] || fail "the cancelled task rendered its whole shard"
for name in $left; do
    [ -e "$run/$folder/$name.wav" ] && fail "$name.wav exists although the task that renders it was cancelled"
done

# The README's rerun of the cancelled task.
t=$(date +%s)
(cd "$run" && bash -e "$tmp/rerun.sh") >"$tmp/rerun.out" 2>&1 || {
    cat "$tmp/rerun.out"
    fatal "the README's rerun failed"
}
rerun_job=$(submitted_job "$tmp/rerun.out")
[ -n "$rerun_job" ] || fatal "sbatch said no job id: $(cat "$tmp/rerun.out")"
wait_job "$rerun_job"
note "rerun $rerun_job of task $rerun_index ended in $(($(date +%s) - t)) s"
rerun_log=$run/slurm-${rerun_job}_$rerun_index.out
[ "$(task_states "$rerun_job")" = "$rerun_index COMPLETED 0:0" ] ||
    fail "the rerun did not complete: $(task_states "$rerun_job")"
[ "$(task_songs "$rerun_log" rendered)" = "$left" ] ||
    fail "the rerun did not render just what the cancelled task left ($(echo $left)):"$'\n'"$(cat "$rerun_log")"
[ "$(task_songs "$rerun_log" skipped)" = "$before" ] ||
    fail "the rerun did not skip what the cancelled task had rendered ($(echo $before)):"$'\n'"$(cat "$rerun_log")"

# The set: every song rendered once over all the tasks, each WAV the one rendered alone, and
# nothing else left in the folder (no part, no lock).
renders=$(cat "$run"/slurm-*.out | sed -nE "s#^$folder/(.*)\\.wav: rendered(,.*)?\$#\\1#p" | LC_ALL=C sort)
twice=$(uniq -d <<<"$renders")
[ -z "$twice" ] || fail "rendered more than once: $(echo $twice)"
names=$(cd "$run/$corpus" && ls *.mid | sed 's/\.mid$//' | LC_ALL=C sort)
[ "$(uniq <<<"$renders")" = "$names" ] ||
    fail "the songs rendered are not the set:"$'\n'"$(diff <(echo "$names") <(uniq <<<"$renders"))"
[ "$(cd "$run/$folder" && ls -A | LC_ALL=C sort)" = "$(sed 's/$/.wav/' <<<"$names")" ] ||
    fail "the folder holds other files than the set's WAVs: $(cd "$run/$folder" && ls -A | grep -v '^[^.].*\.wav$')"
same=0
for name in $names; do
    if cmp -s "$tmp/alone/$name.wav" "$run/$folder/$name.wav"; then
        same=$((same + 1))
    else
        fail "$name.wav differs from the song rendered alone"
    fi
done
note "$same of $song_count WAVs byte for byte as rendered alone; whole test $(($(date +%s) - t0)) s"

[ "$failures" = 0 ] || exit 1
echo "PASS: the README's job array and rerun over $song_count songs"
