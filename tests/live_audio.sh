#!/usr/bin/env bash
# Live audio against a real sound server: a private PulseAudio with a null sink, tuneplay playing
# a song on the real clock through a synth device with `output = "audio"`, the sink's monitor
# recorded with parec, and the recording compared with the render of the same song on the virtual
# clock: their loudness envelopes correlate, the recording has no gaps, and tuneplay reports no
# underrun on standard error.
#   tests/live_audio.sh BUILD_DIR COMPARE_PROGRAM
# SKQ_LIVE_AUDIO_BUSY=1 keeps every core busy while the song plays (stress-ng, else shell loops);
# SKQ_LIVE_AUDIO_KEEP=DIR keeps the render, the recording and the logs there.
# Exit 77 (skipped) when PulseAudio, parec, the song or the SoundFont is missing, or when the
# server cannot start.
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
compare=${2:?comparison program}
song=/usr/share/games/openttd/baseset/openmsx/busy_schedule.mid
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
seconds=20        # music compared, from the first sound on
stop_at=21        # tuneplay is stopped with Esc this far into the song, on either clock
min_correlation=0.95
sink=skq_live

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in pulseaudio parec pactl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (make deps installs it)"
done
[ -f "$song" ] || skip "$song is missing (openttd-openmsx)"
[ -f "$soundfont" ] || skip "$soundfont is missing (timgm6mb-soundfont)"

work=$(mktemp -d)
mkdir -p "$work/run" "$work/home" "$work/xdg" "$work/locks"
chmod 700 "$work/run"
recorder="" watchdog="" load=()
cleanup() {
    [ -n "$recorder" ] && kill "$recorder" 2>/dev/null
    [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
    for pid in "${load[@]}"; do kill "$pid" 2>/dev/null; done
    if [ -f "$work/run/pulse/pid" ]; then
        local server
        server=$(cat "$work/run/pulse/pid")
        kill "$server" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    fi
    wait 2>/dev/null
    if [ -n "${SKQ_LIVE_AUDIO_KEEP:-}" ]; then
        mkdir -p "$SKQ_LIVE_AUDIO_KEEP" &&
            cp "$work"/*.wav "$work"/*.raw "$work"/*.err "$work"/*.log "$SKQ_LIVE_AUDIO_KEEP" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Everything the server and the clients find goes through this private folder.
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/xdg XDG_STATE_HOME=$work/xdg
export PULSE_SERVER=unix:$work/run/pulse/native PULSE_SINK=$sink
unset PULSE_COOKIE PULSE_PROP
if ! pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=file:"$work/pulse.log" \
    -L module-native-protocol-unix -L "module-null-sink sink_name=$sink" 2>"$work/pulse.err"; then
    cat "$work/pulse.err" "$work/pulse.log" 2>/dev/null | tail -5
    skip "PulseAudio does not start here"
fi
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || skip "PulseAudio started but does not answer"
# Should this script be killed outright, the server (which never exits when idle) goes anyway.
server=$(cat "$work/run/pulse/pid")
(
    sleep 180 &
    trap 'kill $!; exit 0' TERM
    wait
    kill "$server"
) >/dev/null 2>&1 &
watchdog=$!

cat >"$work/driver.toml" <<TOML
[[device]]
class = "midi"
product = "Live Synth"
preference = 0
timer_ticks = 100
backend = "synth"
output = "audio"
soundfont = "$soundfont"
TOML

tuneplay() {
    env SKQ_DRIVER_CONFIG="$work/driver.toml" SKQ_LOCK_DIR="$work/locks" SKQ_KEYS="$stop_at:esc" \
        "$@" "$build/tuneplay" "$song" </dev/null >/dev/null
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The render on the virtual clock, from the same device file.
tuneplay SKQ_CLOCK=virtual SKQ_OUTPUT=wav:"$work/render.wav" 2>"$work/render.err"
code=$?
[ "$code" = 255 ] || fail "the render ended with $code, not 255 (stopped with Esc)"

parec --device="$sink.monitor" --format=s16le --rate=44100 --channels=2 --latency-msec=20 \
    >"$work/live.raw" 2>"$work/parec.err" &
recorder=$!
for _ in $(seq 50); do
    [ -n "$(pactl list short source-outputs 2>/dev/null)" ] && break
    sleep 0.1
done
[ -n "$(pactl list short source-outputs 2>/dev/null)" ] || fail "parec is not recording"

if [ -n "${SKQ_LIVE_AUDIO_BUSY:-}" ]; then
    cores=$(nproc)
    if command -v stress-ng >/dev/null; then
        stress-ng --cpu "$cores" --timeout 120s --quiet &
        load+=($!)
    else
        for _ in $(seq "$cores"); do
            (while :; do :; done) &
            load+=($!)
        done
    fi
    echo "every core busy: $cores workers"
    sleep 1
fi

started=$(date +%s%3N)
tuneplay SKQ_CLOCK=real 2>"$work/live.err"
code=$?
finished=$(date +%s%3N)
for pid in "${load[@]}"; do kill "$pid" 2>/dev/null; done
load=()
sleep 1  # what the server still holds reaches the recording
kill "$recorder" 2>/dev/null
wait "$recorder" 2>/dev/null
recorder=""

elapsed=$((finished - started))
printf 'live run: %d.%03d s; its standard error:\n' $((elapsed / 1000)) $((elapsed % 1000))
sed 's/^/  /' "$work/live.err"
[ "$code" = 255 ] || fail "the live run ended with $code, not 255 (stopped with Esc)"
grep -q "synth: playing live audio through pulseaudio" "$work/live.err" ||
    fail "the live audio did not go through pulseaudio"
if grep -qi "underrun" "$work/live.err"; then fail "the live run reports underruns"; fi

if ! "$compare" "$work/render.wav" "$work/live.raw" "$seconds" "$min_correlation"; then
    fail "the recording is not the music of the render (at least $min_correlation, no gaps)"
fi
[ "$failures" = 0 ]
