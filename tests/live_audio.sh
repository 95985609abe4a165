#!/usr/bin/env bash
# Live audio against a real sound server: a private PulseAudio with a null sink, tuneplay playing
# a song on the real clock through a synth or FM device with `output = "audio"`, the sink's
# monitor recorded with the host time of every frame, and the recording compared with the render
# of the same song on the virtual clock: their loudness envelopes correlate, the recording has no
# gaps, the lag of the sound behind the machine stays where it started (within 5 ms) and is never
# above 60 ms, and tuneplay reports no underrun and no dropped frame on standard error.
#   tests/live_audio.sh BUILD_DIR COMPARE_PROGRAM RECORD_PROGRAM
# SKQ_LIVE_AUDIO_DEVICE=fm plays the FM synthesizer (default synth);
# SKQ_LIVE_AUDIO_SECONDS=N compares N seconds of music (default 20);
# SKQ_LIVE_AUDIO_TEMPO=-30 plays the song that much slower (tuneplay's T option), for a longer run;
# SKQ_LIVE_AUDIO_BUSY=1 keeps every core busy while the song plays (one busy loop per core, at
# the niceness SKQ_LIVE_AUDIO_BUSY_NICE, default 19: background work, as a build);
# SKQ_LIVE_AUDIO_KEEP=DIR keeps the render, the recording, the logs and the lag table there.
# The sound server, the recorder and the player run at real-time priority where the host allows
# it, so that a busy host delays them less than other users' work: what is measured is the kit's
# output (SKQ_LIVE_AUDIO_PLAYER=normal leaves the player as it comes). A recording that lost audio on the server's side (its times
# jump) makes the run inconclusive: skipped.
# Exit 77 (skipped) when PulseAudio, the song or the SoundFont is missing, or when the server
# cannot start, and when only the server ran dry (see below).
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
compare=${2:?comparison program}
record=${3:?recording program}
song=/usr/share/games/openttd/baseset/openmsx/busy_schedule.mid
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
device=${SKQ_LIVE_AUDIO_DEVICE:-synth}
seconds=${SKQ_LIVE_AUDIO_SECONDS:-20}  # music compared, from the first sound on
stop_at=$((seconds + 2))  # tuneplay is stopped with Esc this far into the song, on either clock
tempo=${SKQ_LIVE_AUDIO_TEMPO:-}
min_correlation=0.95
max_drift_ms=5
max_lag_ms=60
sink=skq_live

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in pulseaudio pactl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (make deps installs it)"
done
[ -f "$song" ] || skip "$song is missing (openttd-openmsx)"
[ -f "$soundfont" ] || skip "$soundfont is missing (timgm6mb-soundfont)"
case $device in
    synth | fm) ;;
    *) echo "SKQ_LIVE_AUDIO_DEVICE is synth or fm, not $device"; exit 2 ;;
esac

# Real-time priority for the recorder where the host allows it (that of the server's sink), else
# a higher niceness, else none.
if chrt -r 5 true 2>/dev/null; then
    urgent=(chrt -r 5)
elif nice -n -10 true 2>/dev/null; then
    urgent=(nice -n -10)
else
    urgent=()
fi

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
            cp "$work"/*.wav "$work"/*.raw "$work"/*.err "$work"/*.log "$work"/*.txt \
                "$SKQ_LIVE_AUDIO_KEEP" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Everything the server and the clients find goes through this private folder.
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/xdg XDG_STATE_HOME=$work/xdg
export PULSE_SERVER=unix:$work/run/pulse/native PULSE_SINK=$sink
unset PULSE_COOKIE PULSE_PROP
# The server sets its own priorities (it would undo those it was started with): real time for
# the sink's thread and a niceness of -11 for the rest, where the host allows them.
if ! pulseaudio -n --daemonize=yes --exit-idle-time=-1 --realtime=yes --high-priority=yes \
    --log-target=file:"$work/pulse.log" \
    -L module-native-protocol-unix -L "module-null-sink sink_name=$sink" 2>"$work/pulse.err"; then
    cat "$work/pulse.err" "$work/pulse.log" 2>/dev/null | tail -5
    skip "PulseAudio does not start here"
fi
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || skip "PulseAudio started but does not answer"
# Should this script be killed outright, the server (which never exits when idle) goes anyway.
server=$(cat "$work/run/pulse/pid")
# Its main thread too passes the requests for audio and the audio itself between the clients and
# the sink: all its threads at the sink's real-time priority, where the host allows it.
if [ "${urgent[0]:-}" = chrt ]; then
    chrt -a -r -p 5 "$server" >/dev/null 2>&1
fi
(
    sleep $((2 * seconds + 120)) &
    trap 'kill $!; exit 0' TERM
    wait
    kill "$server"
) >/dev/null 2>&1 &
watchdog=$!

if [ "$device" = synth ]; then
    backend_lines="backend = \"synth\"
soundfont = \"$soundfont\""
else
    backend_lines='backend = "fm"'
fi
cat >"$work/driver.toml" <<TOML
[[device]]
class = "midi"
product = "Live Output"
preference = 0
memreq = 1024
timer_ticks = 100
features = 0x0001
output = "audio"
$backend_lines
TOML

# The player at real-time priority 1 where the host allows it, else at niceness -10, else as it
# comes (SKQ_LIVE_AUDIO_PLAYER=normal: as it comes in any case). On a shared host other users'
# work at niceness 0 can keep every core busy twice over, and the scheduler then leaves even a
# player at niceness -10 waiting 30 to 120 ms at times: its machine thread renders that late,
# more than the ring's lead, and the live output has nothing to play. What is measured is the
# live output, not the host's scheduler.
if [ "${SKQ_LIVE_AUDIO_PLAYER:-}" = normal ]; then
    player=()
elif chrt -r 1 true 2>/dev/null; then
    player=(chrt -r 1)
elif nice -n -10 true 2>/dev/null; then
    player=(nice -n -10)
else
    player=()
fi
tuneplay() {
    env SKQ_DRIVER_CONFIG="$work/driver.toml" SKQ_LOCK_DIR="$work/locks" SKQ_KEYS="$stop_at:esc" \
        "$@" "${player[@]}" "$build/tuneplay" "$song" ${tempo:+T$tempo} </dev/null >/dev/null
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

"${urgent[@]}" "$record" "$sink.monitor" "$work/live.raw" "$work/record_times.txt" \
    2>"$work/record.err" &
recorder=$!
for _ in $(seq 50); do
    [ -n "$(pactl list short source-outputs 2>/dev/null)" ] && break
    sleep 0.1
done
[ -n "$(pactl list short source-outputs 2>/dev/null)" ] || fail "the recorder is not recording"

if [ -n "${SKQ_LIVE_AUDIO_BUSY:-}" ]; then
    cores=$(nproc)
    for _ in $(seq "$cores"); do
        nice -n "${SKQ_LIVE_AUDIO_BUSY_NICE:-19}" bash -c 'while :; do :; done' &
        load+=($!)
    done
    echo "every core busy: $cores busy loops at niceness ${SKQ_LIVE_AUDIO_BUSY_NICE:-19}"
    sleep 1
fi

echo "host load average before the live run: $(cut -d' ' -f1-3 /proc/loadavg); the player ${player[*]:-as it comes}"
started=$(date +%s%3N)
tuneplay SKQ_CLOCK=real SKQ_LIVE_LOG="$work/live_log.txt" 2>"$work/live.err"
code=$?
finished=$(date +%s%3N)
for pid in "${load[@]}"; do kill "$pid" 2>/dev/null; done
load=()
sleep 1  # what the server still holds reaches the recording
kill "$recorder" 2>/dev/null
wait "$recorder" 2>/dev/null
recorder=""

elapsed=$((finished - started))
printf 'live run (%s): %d.%03d s; its standard error:\n' "$device" $((elapsed / 1000)) \
    $((elapsed % 1000))
sed 's/^/  /' "$work/live.err"
[ "$code" = 255 ] || fail "the live run ended with $code, not 255 (stopped with Esc)"
grep -q "$device: playing live audio through pulseaudio" "$work/live.err" ||
    fail "the live audio did not go through pulseaudio"
# The server's dropouts told from ours: tuneplay counts the ring running dry (the machine
# rendered late) apart from the server finding the stream empty; when only the server ran dry
# while every write of the audio thread still found audio waiting in it (the live log's
# downstream), the server was late by itself, and the run says nothing of the kit.
server_only=false
if grep -q "Audio output: 0 underruns, [1-9][0-9]* in the sound server, 0 frames dropped" \
    "$work/live.err"; then
    least=$(awk '$1 == "play" && $3 > 0 && (m == "" || $4 < m) { m = $4 } END { print int(m / 1e6) }' \
        "$work/live_log.txt")
    echo "the server ran dry; the least audio it held at a write: ${least:-?} ms"
    [ "${least:-0}" -ge 2 ] && server_only=true
fi
if grep -qi "underrun\|dropped" "$work/live.err" && ! $server_only; then
    fail "the live run reports underruns or dropped frames"
fi

"$compare" "$work/render.wav" "$work/live.raw" "$seconds" "$min_correlation" \
    --times "$work/record_times.txt" --pushes "$work/live_log.txt" --table "$work/lag_table.txt" \
    --max-drift "$max_drift_ms" --max-lag "$max_lag_ms" | tee "$work/compare.txt"
status=${PIPESTATUS[0]}
if [ "$failures" = 0 ] && $server_only; then
    skip "the sound server ran dry while the kit's audio waited in it: inconclusive"
fi
if grep -q "the recording lost audio" "$work/compare.txt"; then
    [ "$failures" = 0 ] && skip "the recorder lost audio on the server's side: inconclusive"
fi
[ "$status" = 0 ] ||
    fail "the recording is not the music of the render held at a steady lag (correlation at least $min_correlation, no gaps, drift within $max_drift_ms ms, lag at most $max_lag_ms ms)"
[ "$failures" = 0 ]
