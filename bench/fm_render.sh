#!/usr/bin/env bash
# Renders songs to WAV on the FM synthesizer: with tuneplay on the virtual clock through the FM
# device of the built-in set (-P2, its GENMIDI.KRL patch library) and with adplay's own render
# (Nuked OPL3 emulator, disk writer), at the same sample rate, 16-bit stereo, and compares the
# CPU time each needs per second of music and per second of audio written. adplay takes format 0
# files: both render the song converted to format 0 by bench/smf_format0, so they play the same
# events.
#
#   bench/fm_render.sh [SONG.mid ...]         default: every song of the openmsx set
#   BUILD=dir          the build folder (default build); it needs tuneplay, bench/wav_length and
#                      bench/smf_format0
#
# adplay is for this bench only and not among the kit's packages: apt-get install adplay.
#
# Fair by construction:
# - the same format 0 file, sample rate and sample format for both, each written to a file;
# - CPU time is user + system (bash's time, children included), and wall time is shown too;
#   tuneplay's includes the whole player and driver on the model machine, not the engine alone;
# - the two renders of a song run one right after the other, and the order alternates from song
#   to song, so that a change in the host's load falls on both alike;
# - both are measured two ways (bench/wav_length): by the music they rendered, up to the last
#   frame above -60 dBFS, and by all the audio they wrote. The song's length from its tempo map
#   is shown beside them as a check.
# The instruments differ (adplay has its own), so the sound is not compared, only the work.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
rate=44100
openmsx=/usr/share/games/openttd/baseset/openmsx
[ $# -gt 0 ] || set -- "$openmsx"/*.mid

for need in "$build/tuneplay" "$build/bench/wav_length" "$build/bench/smf_format0" \
            "$(command -v adplay || true)"; do
  if [ -z "$need" ] || [ ! -e "$need" ]; then
    echo "needs $build/tuneplay, $build/bench/wav_length, $build/bench/smf_format0 and adplay" \
         "(missing: ${need:-adplay})"
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The built-in device set (the FM synthesizer at preference 2), nothing of the user's.
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN SKQ_SOUNDFONT SKQ_DRIVE_C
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
  timed env SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$tmp/ours.wav" "$build/tuneplay" "$1" -P2 &&
    cp "$tmp/t" "$tmp/t.ours"
}
theirs() {
  timed adplay -e nuked -O disk -d "$tmp/theirs.wav" -f "$rate" --16bit --stereo -o -q "$1" &&
    cp "$tmp/t" "$tmp/t.theirs"
}

echo "FM, $rate Hz 16-bit stereo to a file; host load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-24s %6s | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s %7s %7s | %5s %5s\n' "" "map" \
  "ours" "ours" "cpu" "wall" "cpu/mus" "cpu/wr" "adplay" "adplay" "cpu" "wall" "cpu/mus" "cpu/wr" \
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
for original in "$@"; do
  name=$(basename "$original" .mid)
  song=$tmp/$name.mid
  if ! "$build/bench/smf_format0" "$original" "$song" 2>"$tmp/err"; then
    echo "$name: not converted: $(head -1 "$tmp/err")"
    continue
  fi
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
        printf "CPU seconds per second of music: tuneplay %.4f, adplay %.4f (ratio %.2f)\n",
               t[5] / t[3], t[9] / t[7], (t[5] / t[3]) / (t[9] / t[7])
        printf "CPU seconds per second of audio written: tuneplay %.4f, adplay %.4f (ratio %.2f)\n",
               t[5] / t[4], t[9] / t[8], (t[5] / t[4]) / (t[9] / t[8]) }' "$tmp/rows"
