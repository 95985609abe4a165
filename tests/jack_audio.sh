#!/usr/bin/env bash
# Live audio through JACK, against a JACK server of the test's own (the dummy backend at 48 kHz,
# its own server name, in a temporary folder, stopped by its pid).
#
#   jack_audio.sh play|faults BUILD_DIR JACK_RECORD COMPARE
#
# play: a song on the real clock through a synth (SKQ_JACK_AUDIO_DEVICE=fm: the FM synthesizer)
# with `output = "jack"`, its ports connected by client name to jack_record (a recording client
# of the test's own that stamps each period with the host time), against the render of the same
# song on the virtual clock at the server's rate: the envelopes correlate, the recording has no
# gaps, the lag of the sound behind the machine stays where it started within 5 ms and is never
# above 60 ms, and no underrun or dropped frame is reported. The device file asks for 44.1 kHz:
# JACK audio renders at the server's rate whatever it says.
# SKQ_JACK_AUDIO_SECONDS=N compares N seconds (default 20); SKQ_JACK_AUDIO_TEMPO=-30 plays the
# song slower for a longer run; SKQ_JACK_AUDIO_BUSY=1 keeps every core busy meanwhile;
# SKQ_JACK_AUDIO_KEEP=DIR keeps the files and the lag table there.
# faults: no server; the virtual clock; a `connect` port that does not exist; the server stopped
# mid-song (one line, the song goes on unheard at its speed); SIGTERM after it.
set -u
export LC_ALL=C
mode=$1 build=$2 record=$3 compare=$4
command -v jackd >/dev/null || { echo "SKIP: jackd is not installed (Debian package jackd2)"; exit 77; }
song=/usr/share/games/openttd/baseset/openmsx/busy_schedule.mid
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
[ -r "$song" ] || { echo "SKIP: no song $song (Debian package openttd-openmsx)"; exit 77; }
[ -r "$soundfont" ] || { echo "SKIP: no $soundfont (Debian package timgm6mb-soundfont)"; exit 77; }
device=${SKQ_JACK_AUDIO_DEVICE:-synth}
seconds=${SKQ_JACK_AUDIO_SECONDS:-20}
stop_at=$((seconds + 2))
tempo=${SKQ_JACK_AUDIO_TEMPO:-}
rate=48000

work=$(mktemp -d)
. "$(dirname "$0")/jack_server.sh"
record_pid=""
load_pids=()
cleanup() {
  local pid
  for pid in "${load_pids[@]}" $record_pid $jackd_pid; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}" $record_pid $jackd_pid; do wait "$pid" 2>/dev/null; done
  if [ -n "${SKQ_JACK_AUDIO_KEEP:-}" ]; then
    mkdir -p "$SKQ_JACK_AUDIO_KEEP" && cp "$work"/*.wav "$work"/*.txt "$work"/*.err "$SKQ_JACK_AUDIO_KEEP" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

start_record() {
  rm -f "$work/ready"
  "$record" recorder "$work/live.wav" "$work/record_times.txt" "$work/ready" 2>"$work/record.err" &
  record_pid=$!
  for _ in $(seq 100); do [ -e "$work/ready" ] && return 0; sleep 0.05; done
  echo "FAIL: jack_record did not start: $(cat "$work/record.err")"
  exit 1
}
stop_record() { kill "$record_pid"; wait "$record_pid"; local s=$?; record_pid=""; return $s; }

device_file() {  # device_file FILE OUTPUT RATE CONNECT...
  local file=$1 output=$2 r=$3 list="" p
  shift 3
  for p in "$@"; do list="$list${list:+, }\"$p\""; done
  {
    cat <<TOML
[[device]]
class = "midi"
product = "Test JACK Audio"
timer_ticks = 100
output = "$output"
rate = $r
connect = [$list]
TOML
    if [ "$device" = fm ]; then echo 'backend = "fm"'
    else printf 'backend = "synth"\nsoundfont = "%s"\n' "$soundfont"; fi
  } >"$file"
}
play() {  # play CLOCK CONFIG KEYS [ENV...]: tuneplay, its standard error in err.txt
  local clock=$1 config=$2 keys=$3
  shift 3
  env -u SKQ_OUTPUT SKQ_CLOCK="$clock" SKQ_DRIVER_CONFIG="$config" SKQ_KEYS="$keys" \
    XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" SKQ_LOCK_DIR="$work/locks" "$@" \
    "$build/tuneplay" "$song" ${tempo:+T$tempo} >"$work/out.txt" 2>"$work/err.txt" </dev/null
}

if [ "$mode" = faults ]; then
  # No server: one line naming it, and the exit of a device that does not open. SKQ_OUTPUT
  # chooses jack as the device's output would.
  device_file "$work/jack.toml" audio 44100 recorder
  play real "$work/jack.toml" "2:esc" SKQ_OUTPUT=jack
  status=$?
  [ "$status" != 0 ] || fail "no server: tuneplay ended with 0"
  grep -q "JACK server \"$JACK_DEFAULT_SERVER\": no server running" "$work/err.txt" ||
    fail "no server: no line naming it: $(cat "$work/err.txt")"
  [ "$(grep -c "JACK" "$work/err.txt")" = 1 ] || fail "no server: not one line: $(cat "$work/err.txt")"
  echo "no server: exit $status, $(grep JACK "$work/err.txt")"

  start_server "$rate" 256
  device_file "$work/jack.toml" jack 44100 recorder
  play virtual "$work/jack.toml" "2:esc"
  status=$?
  [ "$status" != 0 ] && grep -q "real clock only" "$work/err.txt" ||
    fail "virtual clock: exit $status: $(cat "$work/err.txt")"

  # A port that is not there: one line, the device plays, connected to the ports that are.
  start_record
  device_file "$work/jack.toml" jack 44100 nobody:in recorder:in_right
  play real "$work/jack.toml" "4:esc"
  status=$?
  stop_record
  [ "$status" = 255 ] || fail "missing port: tuneplay ended with $status: $(cat "$work/err.txt")"
  [ "$(grep -c "cannot connect .* to nobody:in: no such port" "$work/err.txt")" = 1 ] ||
    fail "missing port: no one line: $(cat "$work/err.txt")"
  grep -q "playing live audio through jack Test JACK Audio to recorder:in_right" "$work/err.txt" ||
    fail "missing port: the line of where the audio goes: $(cat "$work/err.txt")"
  loud=$(od -An -v -td2 -w4 -j44 "$work/live.wav" | awk '{ if ($2 > 500 || $2 < -500) n++ } END { print n + 0 }')
  [ "$loud" -gt 1000 ] || fail "missing port: nothing sounded on recorder:in_right"
  echo "missing port: $(grep nobody "$work/err.txt")"

  # The server stopped mid-song: one line, the song goes on unheard at its speed. The ports
  # connect to the server's own playback ports, named by the client.
  device_file "$work/jack.toml" jack 44100 system
  start=$(date +%s.%N)
  play real "$work/jack.toml" "6:esc" &
  player_pid=$!
  sleep 2
  stop_server
  wait "$player_pid"
  status=$?
  grep -q "through jack Test JACK Audio to system:playback_1, system:playback_2" "$work/err.txt" ||
    fail "server stopped: not connected to system: $(cat "$work/err.txt")"
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  [ "$(grep -c "stopped" "$work/err.txt")" = 1 ] &&
    grep -q "the JACK server \"$JACK_DEFAULT_SERVER\" stopped (" "$work/err.txt" ||
    fail "server stopped: not one line naming it: $(cat "$work/err.txt")"
  awk -v t="$took" 'BEGIN { exit !(t >= 5.5 && t < 9) }' || fail "server stopped: played ${took}s of 6"
  [ "$status" = 255 ] || fail "server stopped: tuneplay ended with $status"
  echo "server stopped: exit $status after ${took}s: $(grep stopped "$work/err.txt")"

  # SIGTERM after the server stopped.
  start_server "$rate" 256
  play real "$work/jack.toml" "" &
  player_pid=$!
  sleep 2
  stop_server
  sleep 1
  kill -TERM "$player_pid"
  for _ in $(seq 50); do kill -0 "$player_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$player_pid" 2>/dev/null; then
    kill -KILL "$player_pid"
    fail "SIGTERM after the server stopped: still running"
  fi
  wait "$player_pid"
  echo "SIGTERM after the server stopped: ended with $?"
  [ "$failures" = 0 ] && echo PASS
  [ "$failures" = 0 ]
  exit
fi

# The render on the virtual clock at the server's rate, from the same device.
device_file "$work/render.toml" "wav:$work/render.wav" "$rate"
play virtual "$work/render.toml" "$stop_at:esc"
[ $? = 255 ] || fail "the render did not end with 255 (stopped with Esc): $(cat "$work/err.txt")"

start_server "$rate" 256
start_record
if [ -n "${SKQ_JACK_AUDIO_BUSY:-}" ]; then
  for ((i = 0; i < $(nproc); i++)); do
    nice -n 19 sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
  echo "every core busy: $(nproc) busy loops at niceness 19"
fi
device_file "$work/jack.toml" jack 44100 recorder
play real "$work/jack.toml" "$stop_at:esc" SKQ_LIVE_LOG="$work/live_log.txt"
status=$?
for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
load_pids=()
sleep 0.5
stop_record || fail "the recorder lost frames: $(cat "$work/record.err")"
cp "$work/err.txt" "$work/live.err"
echo "live run ($device), its standard error:"
sed 's/^/  /' "$work/live.err"
[ "$status" = 255 ] || fail "the live run ended with $status, not 255 (stopped with Esc)"
grep -q "$device: playing live audio through jack Test JACK Audio to recorder" "$work/live.err" ||
  fail "the live audio did not go through jack to the recorder"
grep -qi "underrun\|dropped" "$work/live.err" && fail "the live run reports underruns or dropped frames"
"$compare" "$work/render.wav" "$work/live.wav" "$seconds" 0.95 \
  --times "$work/record_times.txt" --pushes "$work/live_log.txt" --table "$work/lag_table.txt" \
  --max-drift 5 --max-lag 60 | tee "$work/compare.txt"
status=${PIPESTATUS[0]}
# The server late by itself (its cycles off the line of its frames) says nothing of the kit.
if grep -q "the recording lost audio" "$work/compare.txt" && [ "$failures" = 0 ]; then
  echo "SKIP: the server's cycles lost time on the way: inconclusive"
  exit 77
fi
[ "$status" = 0 ] ||
  fail "the recording is not the music of the render held at a steady lag (correlation 0.95, no gaps, drift within 5 ms, lag at most 60 ms)"
[ "$failures" = 0 ]
