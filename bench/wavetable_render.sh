#!/usr/bin/env bash
# Renders songs to WAV with tuneplay on the virtual clock on the wavetable device of the built-in
# set (its patches from GMWAVE.KRL, read from disk in 4096-byte blocks and loaded into FluidSynth
# one by one) and on the synth device with the whole TimGM6mb, and compares the CPU time each
# needs per second of music.
#
#   bench/wavetable_render.sh [SONG.mid ...]      default: every song of the openmsx set
#   BUILD=dir          the build folder (default build); it needs tuneplay and bench/wav_length
#
# Fair by construction, as bench/synth_render.sh: CPU time is user + system of the whole run
# (the wavetable's includes reading, checking and loading its patches, the synth's loading the
# whole SoundFont), the two renders of a song run one right after the other in an order that
# alternates from song to song, and both are measured by the music they rendered.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
openmsx=/usr/share/games/openttd/baseset/openmsx
[ $# -gt 0 ] || set -- "$openmsx"/*.mid
for need in "$build/tuneplay" "$build/bench/wav_length" "$build/data/GMWAVE.KRL" "$soundfont"; do
  [ -e "$need" ] || { echo "needs $need"; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN SKQ_SOUNDFONT SKQ_DRIVE_C
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_RUNTIME_DIR"

TIMEFORMAT='%U %S %R'
timed() {  # name, then the command; leaves "cpu_s wall_s" in $tmp/t.name
  local name=$1 status=0
  shift
  { time "$@" >/dev/null 2>"$tmp/err"; } 2>"$tmp/time" || status=$?
  awk '{ printf "%.3f %.3f\n", $1 + $2, $3 }' "$tmp/time" >"$tmp/t.$name"
  return $status
}
wave() {
  timed wave env SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$tmp/wave.wav" "$build/tuneplay" "$1" -P3
}
synth() {
  timed synth env SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$tmp/synth.wav" SKQ_SOUNDFONT="$soundfont" \
    "$build/tuneplay" "$1" -P0
}

echo "wavetable (GMWAVE.KRL) against synth ($soundfont); host load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-24s | %7s %7s %7s | %7s %7s %7s | %5s\n' "" "wave" "cpu" "cpu/mus" \
  "synth" "cpu" "cpu/mus" "ratio"
printf '%-24s | %7s %7s %7s | %7s %7s %7s | %5s\n' song "music s" "s" "" "music s" "s" "" ""
n=0
: >"$tmp/rows"
for song in "$@"; do
  name=$(basename "$song" .mid)
  if [ $((n % 2)) = 0 ]; then first=wave second=synth; else first=synth second=wave; fi
  n=$((n + 1))
  if ! $first "$song" || ! $second "$song"; then
    echo "$name: a render failed: $(tail -1 "$tmp/err")"
    continue
  fi
  read -r _ wave_music < <("$build/bench/wav_length" "$tmp/wave.wav")
  read -r _ synth_music < <("$build/bench/wav_length" "$tmp/synth.wav")
  read -r wave_cpu _ <"$tmp/t.wave"
  read -r synth_cpu _ <"$tmp/t.synth"
  echo "$name $wave_music $wave_cpu $synth_music $synth_cpu" >>"$tmp/rows"
  tail -1 "$tmp/rows" | awk '{
    a = $3 / ($2 > 0 ? $2 : 1); b = $5 / ($4 > 0 ? $4 : 1)
    printf "%-24s | %7.1f %7.2f %7.4f | %7.1f %7.2f %7.4f | %5.2f\n",
           $1, $2, $3, a, $4, $5, b, (b > 0 ? a / b : 0) }'
done
awk '{ wm += $2; wc += $3; sm += $4; sc += $5 }
  END { if (!NR) exit
        a = wc / wm; b = sc / sm
        printf "%-24s | %7.1f %7.2f %7.4f | %7.1f %7.2f %7.4f | %5.2f\n",
               "total", wm, wc, a, sm, sc, b, a / b
        printf "CPU seconds per second of music: wavetable %.4f, synth %.4f (ratio %.2f)\n",
               a, b, a / b }' "$tmp/rows"
