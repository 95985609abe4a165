#!/usr/bin/env bash
# Renders songs to WAV with tuneplay on the virtual clock through the synthesizer device and with
# FluidSynth's own fast render (fluidsynth -F), with the same SoundFont, sample rate and gain, and
# compares the CPU time each needs per second of music and per second of audio written.
#
#   bench/synth_render.sh [SONG.mid ...]      default: every song of the openmsx set
#   BUILD=dir          the build folder (default build); it needs tuneplay and bench/wav_length
#   SOUNDFONT=x.sf2    another SoundFont (default TimGM6mb, set for both explicitly)
#
# Fair by construction:
# - the SoundFont is named explicitly for both (tuneplay's own search would take another);
# - CPU time is user + system (bash's time, children included), and wall time is shown too;
# - the two renders of a song run one right after the other, and the order alternates from song
#   to song, so that a change in the host's load falls on both alike;
# - both are measured two ways (bench/wav_length): by the music they rendered, up to the last
#   frame above -60 dBFS, and by all the audio they wrote. FluidSynth writes seconds of trailing
#   silence after the music (its CPU includes them), tuneplay stops at the end of the release
#   tail; the one measure favours FluidSynth, the other tuneplay. The song's length from its
#   tempo map is shown beside them as a check.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
soundfont=${SOUNDFONT:-/usr/share/sounds/sf2/TimGM6mb.sf2}
rate=44100
gain=0.2  # the synthesizer device's gain
openmsx=/usr/share/games/openttd/baseset/openmsx
[ $# -gt 0 ] || set -- "$openmsx"/*.mid

for need in "$build/tuneplay" "$build/bench/wav_length" "$(command -v fluidsynth || true)" \
            "$soundfont"; do
  if [ -z "$need" ] || [ ! -e "$need" ]; then
    echo "needs $build/tuneplay, $build/bench/wav_length, fluidsynth and $soundfont" \
         "(missing: ${need:-fluidsynth})"
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The built-in device set (the synthesizer at preference 0), nothing of the user's.
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN SKQ_SOUNDFONT
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_RUNTIME_DIR"

TIMEFORMAT='%U %S %R'
# Runs a command, its output thrown away; leaves "cpu_s wall_s" in $tmp/t and its status.
timed() {
  local status=0
  { time "$@" >/dev/null 2>"$tmp/err"; } 2>"$tmp/time" || status=$?
  awk '{ printf "%.3f %.3f\n", $1 + $2, $3 }' "$tmp/time" >"$tmp/t"
  return $status
}
ours() {
  timed env SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$tmp/ours.wav" SKQ_SOUNDFONT="$soundfont" \
    "$build/tuneplay" "$1" && cp "$tmp/t" "$tmp/t.ours"
}
theirs() {
  timed fluidsynth -q -n -i -r "$rate" -g "$gain" -O s16 -T wav -F "$tmp/theirs.wav" \
    "$soundfont" "$1" && cp "$tmp/t" "$tmp/t.theirs"
}

echo "SoundFont $soundfont, $rate Hz, gain $gain; host load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-24s %6s | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s %7s %7s | %5s %5s\n' "" "map" \
  "ours" "ours" "cpu" "wall" "cpu/mus" "cpu/wr" "fluid" "fluid" "cpu" "wall" "cpu/mus" "cpu/wr" \
  "ratio" "ratio"
printf '%-24s %6s | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s %7s %7s | %5s %5s\n' song "s" \
  "music s" "wrote s" "s" "s" "" "" "music s" "wrote s" "s" "s" "" "" "mus" "wr"
# One row: "name map music written cpu wall" for ours, then the same four for theirs.
cat >"$tmp/row.awk" <<'AWK'
function per(a, b) { return b > 0 ? a / b : 0 }
{ am = per($5, $3); aw = per($5, $4); bm = per($9, $7); bw = per($9, $8)
  printf "%-24s %6.1f | %7.1f %7.1f %7.2f %7.2f %7.4f %7.4f | %7.1f %7.1f %7.2f %7.2f %7.4f %7.4f | %5.2f %5.2f\n",
         $1, $2, $3, $4, $5, $6, am, aw, $7, $8, $9, $10, bm, bw, per(am, bm), per(aw, bw) }
AWK
n=0
: >"$tmp/rows"
for song in "$@"; do
  name=$(basename "$song" .mid)
  if [ $((n % 2)) = 0 ]; then first=ours second=theirs; else first=theirs second=ours; fi
  n=$((n + 1))
  if ! $first "$song" || ! $second "$song"; then
    echo "$name: a render failed: $(head -1 "$tmp/err")"
    continue
  fi
  map=$(od -An -v -tu1 "$song" | awk -f bench/smf_events.awk | sort -s -k2,2n |
        awk -f bench/ideal_times.awk | tail -1 | cut -d' ' -f1)
  read -r ours_written ours_music < <("$build/bench/wav_length" "$tmp/ours.wav")
  read -r theirs_written theirs_music < <("$build/bench/wav_length" "$tmp/theirs.wav")
  read -r ours_cpu ours_wall <"$tmp/t.ours"
  read -r theirs_cpu theirs_wall <"$tmp/t.theirs"
  echo "$name ${map:-0} $ours_music $ours_written $ours_cpu $ours_wall" \
    "$theirs_music $theirs_written $theirs_cpu $theirs_wall" >>"$tmp/rows"
  tail -1 "$tmp/rows" | awk -f "$tmp/row.awk"
done
awk '{ for (i = 2; i <= NF; i++) t[i] += $i }
  END { if (!NR) exit
        printf "total"; for (i = 2; i <= 10; i++) printf " %s", t[i]; print "" }' "$tmp/rows" |
  awk -f "$tmp/row.awk"
awk '{ for (i = 2; i <= NF; i++) t[i] += $i }
  END { if (!NR) exit
        printf "CPU seconds per second of music: tuneplay %.4f, fluidsynth %.4f (ratio %.2f)\n",
               t[5] / t[3], t[9] / t[7], (t[5] / t[3]) / (t[9] / t[7])
        printf "CPU seconds per second of audio written: tuneplay %.4f, fluidsynth %.4f (ratio %.2f)\n",
               t[5] / t[4], t[9] / t[8], (t[5] / t[4]) / (t[9] / t[8]) }' "$tmp/rows"
