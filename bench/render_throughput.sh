#!/usr/bin/env bash
# The throughput of rendering a set of songs on N cores: skq-render with N jobs, skq-render as N
# shards of one job each (as a batch system runs it), and FluidSynth's own fast render
# (fluidsynth -F) run N at a time by xargs -P, with the same SoundFont, sample rate and gain.
#
#   bench/render_throughput.sh [SONG.mid ...]   default: every song of the openmsx set
#   WORKERS=N          cores given to each (default 4)
#   ROUNDS=R           rounds, each running the three once (default 3)
#   BUILD=dir          the build folder (default build); it needs skq-render and tuneplay
#   SOUNDFONT=x.sf2    another SoundFont (default TimGM6mb, named explicitly for all)
#
# Two figures for each:
# - songs per core-minute: songs / (N x wall minutes), the cores held for the run, as a batch
#   system counts them;
# - seconds of music per CPU second: the songs' length from their tempo maps (the same for all,
#   so no one gains by trailing silence) over user + system time, children included.
# The three run one after the other in each round, in an order that turns from round to round,
# so that a change in the host's load falls on all alike; the figures are of all rounds together.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
workers=${WORKERS:-4}
rounds=${ROUNDS:-3}
soundfont=${SOUNDFONT:-/usr/share/sounds/sf2/TimGM6mb.sf2}
rate=44100
gain=0.2  # the synthesizer device's gain
openmsx=/usr/share/games/openttd/baseset/openmsx
[ $# -gt 0 ] || set -- "$openmsx"/*.mid

for need in "$build/skq-render" "$build/tuneplay" "$(command -v fluidsynth || true)" "$soundfont"; do
  if [ -z "$need" ] || [ ! -e "$need" ]; then
    echo "needs $build/skq-render, $build/tuneplay, fluidsynth and $soundfont (missing: ${need:-fluidsynth})"
    exit 1
  fi
done
skq_render=$(cd "$(dirname "$build/skq-render")" && pwd)/skq-render

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The built-in device set, nothing of the user's.
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN SKQ_SOUNDFONT
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_RUNTIME_DIR"
printf '%s\n' "$@" >"$tmp/songs.txt"
songs=$#

# The music of the set in seconds, from the tempo maps.
music=0
for song in "$@"; do
  s=$(od -An -v -tu1 "$song" | awk -f bench/smf_events.awk | sort -s -k2,2n |
      awk -f bench/ideal_times.awk | tail -1 | cut -d' ' -f1)
  music=$(awk -v a="$music" -v b="${s:-0}" 'BEGIN { printf "%.3f", a + b }')
done

jobs_run() {
  "$skq_render" -q -j "$workers" --soundfont "$soundfont" -d "$tmp/out" --from-list "$tmp/songs.txt"
}
shards_run() {
  local k pids=() status=0
  for ((k = 0; k < workers; k++)); do
    "$skq_render" -q -j 1 --soundfont "$soundfont" -d "$tmp/out" --from-list "$tmp/songs.txt" \
      --shard "$k/$workers" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  return $status
}
# One fluidsynth per song, N at a time; the settings reach sh through the environment.
fluid_run() {
  mkdir -p "$tmp/out"
  out=$tmp/out rate=$rate gain=$gain soundfont=$soundfont xargs -d '\n' -P "$workers" -n 1 sh -c \
    'n=${1##*/}; exec fluidsynth -q -n -i -r "$rate" -g "$gain" -O s16 -T wav -F "$out/${n%.mid}.wav" "$soundfont" "$1"' \
    sh <"$tmp/songs.txt"
}

TIMEFORMAT='%U %S %R'
# Runs one of the three into an empty folder; adds "cpu_s wall_s" to $tmp/NAME.
measure() {
  rm -rf "$tmp/out"
  { time "${1}_run" >/dev/null 2>"$tmp/err"; } 2>"$tmp/time" ||
    { echo "$1: failed: $(head -3 "$tmp/err")"; exit 1; }
  local n
  n=$(ls "$tmp/out"/*.wav 2>/dev/null | wc -l)
  [ "$n" = "$songs" ] || { echo "$1: $n WAVs written for $songs songs"; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1 + $2, $3 }' "$tmp/time" >>"$tmp/$1"
}

echo "$songs songs, $music s of music; SoundFont $soundfont, $rate Hz, gain $gain;" \
  "$workers cores each, $rounds rounds; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
order=(jobs shards fluid)
for ((r = 0; r < rounds; r++)); do
  for ((i = 0; i < 3; i++)); do measure "${order[(r + i) % 3]}"; done
done

printf '%-34s %8s %8s %12s %14s\n' "" "CPU s" "wall s" "songs per" "music s per"
printf '%-34s %8s %8s %12s %14s\n' "" "" "" "core-minute" "CPU second"
report() {
  awk -v label="$2" -v songs="$songs" -v music="$music" -v rounds="$rounds" -v n="$workers" '
    { cpu += $1; wall += $2 }
    END { printf "%-34s %8.1f %8.1f %12.2f %14.1f\n", label, cpu / rounds, wall / rounds,
                 songs * rounds / (n * wall / 60), music * rounds / cpu
          printf "%s %.4f %.4f\n", label, songs * rounds / (n * wall / 60), music * rounds / cpu > "/dev/stderr" }' \
    "$tmp/$1"
}
{
  report jobs "skq-render -j $workers"
  report shards "skq-render, $workers shards of -j 1"
  report fluid "fluidsynth -F, xargs -P $workers"
} 2>"$tmp/figures"
awk 'NR == 1 { a = $(NF - 1); b = $NF } NR == 3 { printf "skq-render -j against fluidsynth: %.2f x the songs per core-minute, %.2f x the music per CPU second\n", a / $(NF - 1), b / $NF }' \
  "$tmp/figures"
