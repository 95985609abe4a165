#!/usr/bin/env bash
# Renders every song of the openmsx set to WAV twice, one after the other: with tuneplay on the
# virtual clock through the synthesizer device, and with FluidSynth's own fast render
# (fluidsynth -F), with the same SoundFont, sample rate and gain. Prints both times for each song
# and the ratio of the totals (tuneplay / fluidsynth).
#   BUILD=build-xyz bench/synth_render.sh      another build folder (default build)
#   SONGS=/some/folder SKQ_SOUNDFONT=x.sf2     other songs, another SoundFont
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
songs=${SONGS:-/usr/share/games/openttd/baseset/openmsx}
rate=44100
gain=0.2

soundfont=${SKQ_SOUNDFONT:-}
if [ -z "$soundfont" ]; then
  for sf in /usr/share/sounds/sf2/default-GM.sf2 /usr/share/sounds/sf2/TimGM6mb.sf2 \
            /usr/share/sounds/sf2/FluidR3_GM.sf2; do
    if [ -r "$sf" ]; then soundfont=$sf; break; fi
  done
fi
for need in "$build/tuneplay" "$(command -v fluidsynth || true)" "$soundfont"; do
  if [ -z "$need" ] || [ ! -e "$need" ]; then
    echo "needs $build/tuneplay, fluidsynth and a SoundFont (missing: ${need:-fluidsynth})"
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The built-in device set (the synthesizer at preference 0), nothing of the user's.
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_RUNTIME_DIR"

now() { date +%s.%N; }
echo "SoundFont $soundfont, $rate Hz, gain $gain"
printf '%-28s %9s %11s %7s\n' song tuneplay fluidsynth ratio
total_ours=0
total_theirs=0
for song in "$songs"/*.mid; do
  t0=$(now)
  if ! SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$tmp/ours.wav" SKQ_SOUNDFONT="$soundfont" \
       "$build/tuneplay" "$song" >/dev/null 2>"$tmp/err"; then
    echo "$(basename "$song"): tuneplay failed: $(head -1 "$tmp/err")"
    continue
  fi
  t1=$(now)
  fluidsynth -q -n -i -r "$rate" -g "$gain" -F "$tmp/theirs.wav" "$soundfont" "$song" \
    >/dev/null 2>&1
  t2=$(now)
  read -r ours theirs < <(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { print b - a, c - b }')
  total_ours=$(awk -v t="$total_ours" -v x="$ours" 'BEGIN { print t + x }')
  total_theirs=$(awk -v t="$total_theirs" -v x="$theirs" 'BEGIN { print t + x }')
  awk -v n="$(basename "$song" .mid)" -v a="$ours" -v b="$theirs" \
    'BEGIN { printf "%-28s %8.2fs %10.2fs %7.2f\n", n, a, b, a / b }'
done
awk -v a="$total_ours" -v b="$total_theirs" \
  'BEGIN { printf "%-28s %8.2fs %10.2fs %7.2f\n", "total", a, b, (b > 0 ? a / b : 0) }'
