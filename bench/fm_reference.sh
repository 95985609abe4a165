#!/usr/bin/env bash
# Renders music on our FM device and on chocolate-doom's OPL3 music (DOOM engines' music, which
# the GENMIDI bank was voiced for, on its own OPL3 emulation) and prints how they differ: the
# pitch and level of single notes (probes of every key, of velocity and of channel volume) and,
# for songs, the octave bands and the loudness envelope. Both are summed to mono, so a channel
# panned to one side in one and to both in the other differs by 6 dB.
#
#   bench/fm_reference.sh                  the probes and MAP01's music (D_RUNNIN, 60 s)
#   bench/fm_reference.sh SONG.mid ...     these songs (60 s each) instead of MAP01's music
#   BUILD=dir   the build folder (default build); it needs tuneplay and bench/fm_compare
#   SECONDS_OF_MUSIC=n   how much of each song (default 60)
#   PROBES="pitch velocity volume levels"   the probes to run (also quiet, additive, changes,
#               pan; " " for none)
#   KEEP=dir    leaves the MIDI files, PWADs and renders in dir (default: a temporary folder)
#
# Both sides play the same MIDI file at 44100 Hz, 16-bit stereo:
# - ours: tuneplay on the virtual clock through the FM device of the built-in set (-P2, the
#   GENMIDI.KRL library made from data/fm-bank/GENMIDI.op2), into a WAV file;
# - the reference: chocolate-doom without video or sound effects, its audio written to a file by
#   SDL's disk driver, OPL3 mode, music volume at its top, warping to MAP01 with a PWAD whose
#   D_RUNNIN lump is the MIDI file. The GENMIDI lump is the IWAD's, the bank we ship.
# chocolate-doom and freedoom are Debian packages (not among the kit's): apt-get install
# chocolate-doom freedoom.
set -eu
cd "$(dirname "$0")/.."
here=$PWD
build=${BUILD:-build}
seconds=${SECONDS_OF_MUSIC:-60}
iwad=/usr/share/games/doom/freedoom2.wad
doom=$(command -v chocolate-doom || echo /usr/games/chocolate-doom)
lumps="python3 $here/bench/doom_lumps.py"
for need in "$build/tuneplay" "$build/bench/fm_compare" "$doom" "$iwad"; do
  if [ ! -e "$need" ]; then
    echo "needs $build/tuneplay, $build/bench/fm_compare, chocolate-doom and $iwad" \
         "(missing: $need)"
    exit 1
  fi
done

if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  tmp=$(cd "$KEEP" && pwd)
else
  tmp=$(mktemp -d)
fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
unset SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_KEYS SKQ_SCREEN SKQ_SOUNDFONT SKQ_DRIVE_C
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_RUNTIME_DIR"

cat >"$tmp/doom.cfg" <<'EOF'
snd_musicdevice 3
snd_sfxdevice 0
music_volume 15
EOF
cat >"$tmp/doom-extra.cfg" <<'EOF'
snd_dmxoption "-opl3"
snd_samplerate 44100
EOF

# The reference render of SECONDS of music into OUT.raw: chocolate-doom runs until its file
# holds that much after the first sound (start-up takes 2 s or more on a busy machine), then is
# stopped.
# reference OUT.raw SECONDS [PWAD]
reference() {
  local out=$1 pid dir start size
  dir=$tmp/doom-$(basename "$out" .raw)
  mkdir -p "$dir"
  rm -f "$out"
  (cd "$dir" && exec env HOME="$dir" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk \
      SDL_DISKAUDIOFILE="$out" SDL_DISKAUDIODELAY=0 "$doom" -config "$tmp/doom.cfg" \
      -extraconfig "$tmp/doom-extra.cfg" -iwad "$iwad" ${3:+-file "$3"} -nosfx -nograbmouse \
      -warp 1 >"$dir/log" 2>&1 </dev/null) &
  pid=$!
  pids+=("$pid")
  start=
  # At most 5 minutes, however slow the machine.
  local waited=0
  while kill -0 "$pid" 2>/dev/null && [ $waited -lt 600 ]; do
    waited=$((waited + 1))
    sleep 0.5
    size=$(stat -c %s "$out" 2>/dev/null || echo 0)
    [ -n "$start" ] || start=$("$build/bench/fm_compare" onset "$out" 2>/dev/null || true)
    [ -n "$start" ] && awk -v s="$start" -v n="$2" -v b="$size" \
      'BEGIN { exit !(b >= (s + n + 1) * 44100 * 4) }' && break
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  size=$(stat -c %s "$out" 2>/dev/null || echo 0)
  if [ -z "$start" ] ||
     ! awk -v s="$start" -v n="$2" -v b="$size" 'BEGIN { exit !(b >= (s + n) * 44100 * 4) }'; then
    echo "chocolate-doom gave less than $2 s of music: $(tail -1 "$dir/log")" >&2
    return 1
  fi
}

ours() {
  SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$2" "$build/tuneplay" "$1" -P2 >/dev/null 2>"$tmp/err" ||
    { echo "tuneplay failed: $(head -1 "$tmp/err")" >&2; return 1; }
}

# compare_song NAME SONG.mid [REF.raw]
compare_song() {
  local name=$1 song=$2 ref=${3:-}
  if [ -z "$ref" ]; then
    $lumps pwad D_RUNNIN "$song" "$tmp/$name.wad"
    ref=$tmp/$name.raw
    reference "$ref" "$seconds" "$tmp/$name.wad"
  fi
  ours "$song" "$tmp/$name.wav"
  echo "== $name: ours minus the reference"
  "$build/bench/fm_compare" song "$tmp/$name.wav" "$ref" "$seconds"
}

if [ $# -eq 0 ]; then
  for kind in ${PROBES:-pitch velocity volume levels}; do
    read -r varies step hold values < <($lumps probe "$kind" "$tmp/$kind.mid")
    $lumps pwad D_RUNNIN "$tmp/$kind.mid" "$tmp/$kind.wad"
    n=$(wc -w <<<"$values")
    reference "$tmp/$kind.raw" "$(awk -v n="$n" -v s="$step" 'BEGIN { print int(n * s) + 1 }')" \
      "$tmp/$kind.wad"
    ours "$tmp/$kind.mid" "$tmp/$kind.wav"
    echo "== probe: $kind (dB from the first note)"
    # shellcheck disable=SC2086
    "$build/bench/fm_compare" probe "$tmp/$kind.wav" "$tmp/$kind.raw" "$varies" "$step" \
      "$hold" $values
  done
  # MAP01's music as the IWAD has it (a MIDI lump), the reference playing the IWAD alone.
  $lumps extract "$iwad" D_RUNNIN "$tmp/d_runnin.mid"
  reference "$tmp/d_runnin.raw" "$seconds"
  compare_song d_runnin "$tmp/d_runnin.mid" "$tmp/d_runnin.raw"
else
  for song in "$@"; do
    compare_song "$(basename "$song" .mid)" "$song"
  done
fi
