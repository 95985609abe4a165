#!/usr/bin/env bash
# Live audio's open and close against a private PulseAudio with a null sink: a device opened only
# for a report (devrank V2, the built-in synth) makes no stream on the server, and a tuneplay
# stopped with Esc lets its stream go promptly.
#   tests/live_audio_open.sh BUILD_DIR
# Exit 77 (skipped) when PulseAudio, the song or the SoundFont is missing, or the server cannot
# start.
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
song=/usr/share/games/openttd/baseset/openmsx/busy_schedule.mid
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
esc_s=2
max_close_ms=600

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in pulseaudio pactl python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$song" ] || skip "$song is missing (openttd-openmsx)"
[ -f "$soundfont" ] || skip "$soundfont is missing (timgm6mb-soundfont)"

work=$(mktemp -d)
mkdir -p "$work/run" "$work/home" "$work/xdg" "$work/locks"
chmod 700 "$work/run"
watcher=""
cleanup() {
    [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
    if [ -f "$work/run/pulse/pid" ]; then
        local server
        server=$(cat "$work/run/pulse/pid")
        kill "$server" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    fi
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/xdg XDG_STATE_HOME=$work/xdg
export PULSE_SERVER=unix:$work/run/pulse/native PULSE_SINK=skq_open SKQ_LOCK_DIR=$work/locks
export SKQ_SOUNDFONT=$soundfont
unset PULSE_COOKIE PULSE_PROP SKQ_DRIVER_CONFIG SKQ_OUTPUT SKQ_CLOCK SKQ_STATE
if ! pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=file:"$work/pulse.log" \
    -L module-native-protocol-unix -L "module-null-sink sink_name=skq_open" 2>"$work/pulse.err"; then
    skip "PulseAudio does not start here"
fi
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || skip "PulseAudio started but does not answer"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
monotonic_ns() { python3 -c 'import time; print(time.monotonic_ns())'; }

# The server's own account of every stream made while the report runs.
pactl subscribe >"$work/events.txt" 2>&1 &
watcher=$!
sleep 0.3
started=$(monotonic_ns)
"$build/devrank" V2 >"$work/v2.out" 2>"$work/v2.err"
code=$?
finished=$(monotonic_ns)
sleep 0.3
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
watcher=""
echo "devrank V2: $(((finished - started) / 1000000)) ms, exit $code"
[ "$code" = 0 ] || fail "devrank V2 ended with $code"
grep -q "FluidSynth GM Synthesizer" "$work/v2.out" || fail "devrank V2 did not report the synth"
if grep -q "sink-input" "$work/events.txt"; then
    fail "devrank V2 made a stream on the sound server:"
    sed 's/^/  /' "$work/events.txt"
fi
[ -s "$work/v2.err" ] && { echo "its standard error:"; sed 's/^/  /' "$work/v2.err"; }

# Esc at machine time esc_s, which starts with the stream: from the first frames handed to the
# audio thread (the live log's first push, on the same monotonic clock) to the player's end.
SKQ_KEYS="$esc_s:esc" SKQ_LIVE_LOG="$work/live.txt" "$build/tuneplay" "$song" \
    </dev/null >/dev/null 2>"$work/play.err"
code=$?
finished=$(monotonic_ns)
[ "$code" = 255 ] || fail "tuneplay stopped with Esc ended with $code, not 255"
grep -q "playing live audio through pulseaudio" "$work/play.err" ||
    fail "tuneplay's audio did not go through pulseaudio"
first_push=$(awk '$1 == "push" { print $2; exit }' "$work/live.txt" 2>/dev/null)
if [ -z "$first_push" ]; then
    fail "tuneplay's live log has no push"
else
    close_ms=$(((finished - first_push) / 1000000 - esc_s * 1000))
    echo "tuneplay: ${close_ms} ms from Esc to its end (at most $max_close_ms)"
    [ "$close_ms" -le "$max_close_ms" ] || fail "tuneplay took ${close_ms} ms to end after Esc"
fi
echo "tuneplay's standard error:"
sed 's/^/  /' "$work/play.err"

[ "$failures" = 0 ] && echo "PASS"
exit $((failures > 0))
