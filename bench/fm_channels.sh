#!/usr/bin/env bash
# How many of the OPL3's 18 channels a render keeps busy, on average over its frames: ours
# (tuneplay on the FM device) and adplay's MIDI player, both on libadplug's Nuked OPL3, over
# the same songs converted to format 0. Counted by bench/opl_channels.cpp, loaded into each with
# LD_PRELOAD: channels whose operators turn, whose carrier is keyed, whose carrier is 30 dB or
# more below full level. The emulator's time grows with the channels turning.
#
#   bench/fm_channels.sh [SONG.mid ...]   default: every song of the openmsx set
#   BUILD=dir   the build folder (default build); it needs tuneplay, bench/smf_format0 and
#               bench/libopl_channels.so
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
openmsx=/usr/share/games/openttd/baseset/openmsx
[ $# -gt 0 ] || set -- "$openmsx"/*.mid
shim=$(realpath "$build/bench/libopl_channels.so")
command -v adplay >/dev/null || { echo "needs adplay (apt-get install adplay)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN SKQ_SOUNDFONT SKQ_DRIVE_C
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_RUNTIME_DIR"

printf '%-24s | %7s %6s %6s | %7s %6s %6s\n' "" ours ours ours adplay adplay adplay
printf '%-24s | %7s %6s %6s | %7s %6s %6s\n' song turning keyed quiet turning keyed quiet
: >"$tmp/all"
for original in "$@"; do
  name=$(basename "$original" .mid)
  song=$tmp/$name.mid
  "$build/bench/smf_format0" "$original" "$song"
  rm -f "$tmp/c.ours" "$tmp/c.adplay"
  OPL_CHANNELS_OUT=$tmp/c.ours LD_PRELOAD=$shim SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$tmp/o.wav" \
    "$build/tuneplay" "$song" -P2 >/dev/null 2>&1
  OPL_CHANNELS_OUT=$tmp/c.adplay LD_PRELOAD=$shim \
    adplay -e nuked -O disk -d "$tmp/a.wav" -f 44100 --16bit --stereo -o -q "$song" >/dev/null 2>&1
  read -r of ot ok oq <"$tmp/c.ours"
  read -r af at ak aq <"$tmp/c.adplay"
  printf '%-24s | %7.2f %6.2f %6.2f | %7.2f %6.2f %6.2f\n' "$name" "$ot" "$ok" "$oq" "$at" "$ak" "$aq"
  echo "$of $ot $ok $oq $af $at $ak $aq" >>"$tmp/all"
done
awk '{ for (i = 2; i <= 4; ++i) o[i] += $1 * $i; for (i = 6; i <= 8; ++i) a[i] += $5 * $i
       of += $1; af += $5 }
     END { printf "%-24s | %7.2f %6.2f %6.2f | %7.2f %6.2f %6.2f\n", "all (by frames)",
           o[2] / of, o[3] / of, o[4] / of, a[6] / af, a[7] / af, a[8] / af }' "$tmp/all"
