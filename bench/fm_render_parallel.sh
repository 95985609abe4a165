#!/usr/bin/env bash
# Renders a set of songs on the FM synthesizer N at a time: with skq-render --device fm -j N and
# with adplay through xargs -P N (Nuked OPL3 emulator, disk writer), at the same sample rate,
# 16-bit stereo, and compares the CPU time the whole batch takes, in total, per second of music
# and per second of audio written. Both take the songs converted to format 0 by
# bench/smf_format0 (adplay takes format 0 only), so they play the same events.
#
#   bench/fm_render_parallel.sh [-j N] [-r RUNS] [SONG.mid ...]   default: every song of the
#                                                                 openmsx set, N = 8, RUNS = 3
#   BUILD=dir          the build folder (default build); it needs skq-render, tuneplay,
#                      bench/wav_length and bench/smf_format0
#
# adplay is for this bench only and not among the kit's packages: apt-get install adplay.
#
# CPU time is user + system of the batch with all its children (bash's time). The two batches
# run in turn RUNS times, the order alternating, and the medians are compared. What differs from
# a render of one song at a time (bench/fm_render.sh) is the cost per song: starting the
# renderer, opening the device, writing and closing the file.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
rate=44100
jobs=8
runs=3
while getopts "j:r:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
openmsx=/usr/share/games/openttd/baseset/openmsx
[ $# -gt 0 ] || set -- "$openmsx"/*.mid

for need in "$build/skq-render" "$build/tuneplay" "$build/bench/wav_length" \
            "$build/bench/smf_format0" "$(command -v adplay || true)"; do
  if [ -z "$need" ] || [ ! -e "$need" ]; then
    echo "needs $build/skq-render, $build/tuneplay, $build/bench/wav_length," \
         "$build/bench/smf_format0 and adplay (missing: ${need:-adplay})"
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN SKQ_SOUNDFONT SKQ_DRIVE_C
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_RUNTIME_DIR" "$tmp/songs"
for original in "$@"; do
  "$build/bench/smf_format0" "$original" "$tmp/songs/$(basename "$original")"
done
songs=("$tmp/songs"/*.mid)

TIMEFORMAT='%U %S %R'
# Runs a batch into a fresh folder $tmp/out; appends "cpu_s wall_s" to $tmp/t.$1.
batch() {
  local who=$1
  rm -rf "$tmp/out"
  mkdir -p "$tmp/out"
  if [ "$who" = ours ]; then
    { time "$build/skq-render" -q --device fm -j "$jobs" -d "$tmp/out" "${songs[@]}" \
        >/dev/null 2>"$tmp/err"; } 2>"$tmp/time"
  else
    { time printf '%s\n' "${songs[@]}" | xargs -P "$jobs" -I{} sh -c \
        'adplay -e nuked -O disk -d "$1/$(basename "$2" .mid).wav" -f '"$rate"' --16bit --stereo -o -q "$2"' \
        sh "$tmp/out" {} >/dev/null 2>"$tmp/err"; } 2>"$tmp/time"
  fi
  awk '{ printf "%.3f %.3f\n", $1 + $2, $3 }' "$tmp/time" >>"$tmp/t.$who"
  # Seconds of music and of audio written, over the batch.
  for wav in "$tmp/out"/*.wav; do "$build/bench/wav_length" "$wav"; done |
    awk '{ w += $1; m += $2 } END { printf "%.3f %.3f\n", m, w }' >"$tmp/len.$who"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

echo "FM, ${#songs[@]} songs, $jobs at a time, $rate Hz 16-bit stereo, median of $runs runs;" \
     "host: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < runs; r++)); do
  if [ $((r % 2)) = 0 ]; then batch ours; batch theirs; else batch theirs; batch ours; fi
done
for who in ours theirs; do
  cpu=$(cut -d' ' -f1 "$tmp/t.$who" | median)
  wall=$(cut -d' ' -f2 "$tmp/t.$who" | median)
  read -r music written <"$tmp/len.$who"
  echo "$who $cpu $wall $music $written"
done | awk '
  { n[NR] = $1 == "ours" ? "skq-render" : "adplay"; c[NR] = $2; w[NR] = $3; m[NR] = $4; a[NR] = $5
    printf "%-10s CPU %8.2f s  wall %7.2f s  music %8.1f s  written %8.1f s  CPU/music %.4f  CPU/written %.4f\n",
           n[NR], $2, $3, $4, $5, $2 / $4, $2 / $5 }
  END { printf "ratio skq-render / adplay: CPU %.3f, per second of music %.3f, per second written %.3f\n",
               c[1] / c[2], (c[1] / m[1]) / (c[2] / m[2]), (c[1] / a[1]) / (c[2] / a[2]) }'
