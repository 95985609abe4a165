#!/usr/bin/env bash
# Live audio against a sound server that fails: a private PulseAudio with a null sink that is
# killed mid-song, a server that accepts and never answers, no server at all, and a sink that is
# not there. In each, tuneplay plays a short song on the real clock and says what happened in one
# line of its own on standard error, with nothing of the audio libraries' own, at the song's pace;
# SIGTERM sent mid-song is obeyed at once.
#   tests/sound_server.sh BUILD_DIR
# Exit 77 (skipped) when PulseAudio or the SoundFont is missing, or when the server cannot start.
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
sink=skq_faults

skip() {
    echo "SKIP: $*"
    exit 77
}
command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"
command -v pactl >/dev/null || skip "pactl is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
[ -f "$soundfont" ] || skip "$soundfont is missing (timgm6mb-soundfont)"

work=$(mktemp -d)
mkdir -p "$work/run" "$work/home" "$work/xdg" "$work/locks" "$work/cwd"
chmod 700 "$work/run"
server="" listener=""
stop_server() {
    [ -n "$server" ] || return 0
    kill "$server" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    server=""
}
cleanup() {
    stop_server
    [ -n "$listener" ] && kill "$listener" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/xdg XDG_STATE_HOME=$work/xdg
export PULSE_SERVER=unix:$work/run/pulse/native
unset PULSE_SINK PULSE_COOKIE PULSE_PROP SKQ_OUTPUT SKQ_CLOCK SKQ_KEYS SKQ_LIVE_LOG

start_server() {
    pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=file:"$work/pulse.log" \
        -L module-native-protocol-unix -L "module-null-sink sink_name=$sink" \
        2>"$work/pulse.err" || skip "PulseAudio does not start here"
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 || skip "PulseAudio started but does not answer"
    server=$(cat "$work/run/pulse/pid")
}

# A song of 4 s: a note every half second on the piano.
python3 - "$work/song.mid" <<'PY'
import struct, sys
events = b""
for i in range(8):
    events += bytes([0, 0x90, 60 + i, 100]) + bytes([0x87, 0x40, 0x80, 60 + i, 0])  # 960 ticks
events += bytes([0, 0xFF, 0x2F, 0])
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 960))
    f.write(b"MTrk" + struct.pack(">I", len(events)) + events)
PY
song_s=4

config() {  # BACKEND OUTPUT
    local lines='backend = "fm"'
    [ "$1" = synth ] && lines="backend = \"synth\"
soundfont = \"$soundfont\""
    cat >"$work/driver.toml" <<TOML
[[device]]
class = "midi"
product = "Live Output"
preference = 0
memreq = 1024
timer_ticks = 100
features = 0x0001
output = "$2"
$lines
TOML
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Starts tuneplay on the song in the background: pid in $player, its start in $started (ms).
play() {
    rm -f "$work/cwd"/*.wav
    started=$(date +%s%3N)
    (cd "$work/cwd" && exec env SKQ_DRIVER_CONFIG="$work/driver.toml" SKQ_LOCK_DIR="$work/locks" \
        "$@" "$build/tuneplay" "$work/song.mid" -P0 </dev/null >/dev/null 2>"$work/err") &
    player=$!
}
# Waits for tuneplay: its status in $status, how long it ran in $took (ms).
finish() {
    wait "$player"
    status=$?
    took=$(($(date +%s%3N) - started))
}
lines() { grep -c '' "$work/err"; }
# Waits until tuneplay plays through the server, then kills the server.
kill_server_once_playing() {
    for _ in $(seq 100); do
        grep -q "playing live audio through pulseaudio" "$work/err" && break
        sleep 0.1
    done
    sleep 0.5
    stop_server
}

for device in synth fm; do
    # The server killed mid-song: one line, and the song ends at its own pace.
    config "$device" auto
    start_server
    play
    kill_server_once_playing
    finish
    if [ "$status" != 0 ] || [ "$took" -gt $(((song_s + 4) * 1000)) ] || [ "$(lines)" != 2 ] ||
        ! grep -q "^$device: the sound server went away (.*); the music goes on without sound$" \
            "$work/err"; then
        fail "$device, server killed mid-song: status $status after $took ms, said:"
        cat "$work/err"
    fi

    # Then SIGTERM mid-song: obeyed within a second.
    start_server
    play
    kill_server_once_playing
    sleep 0.5
    sent=$(date +%s%3N)
    kill -TERM "$player"
    finish
    ended=$(($(date +%s%3N) - sent))
    if [ "$status" != 143 ] || [ "$ended" -gt 1000 ]; then
        fail "$device, SIGTERM after the server went away: status $status, $ended ms after it"
        cat "$work/err"
    fi
done

# The output chosen as audio: the server going away is the output failing.
config synth audio
start_server
play
kill_server_once_playing
finish
if [ "$status" != 1 ] || [ "$took" -gt $(((song_s + 4) * 1000)) ] ||
    ! grep -q "^synth: the sound server went away (.*); the rest of the audio is lost$" "$work/err"
then
    fail "output audio, server killed mid-song: status $status after $took ms, said:"
    cat "$work/err"
fi

# A sink that is not there: the line names it, and the audio goes to the file.
config synth auto
start_server
play PULSE_SINK=nosuchsink
finish
stop_server
if [ "$status" != 0 ] || [ "$(lines)" != 1 ] ||
    ! grep -q '^synth: no live audio output (the sound server has no sink "nosuchsink"), writing the audio to .*/skq-synth.wav, SoundFont' "$work/err"
then
    fail "no such sink: status $status, said:"
    cat "$work/err"
fi

# No server: the kit's own line alone, none of the audio libraries' probing.
play
finish
if [ "$status" != 0 ] || [ "$(lines)" != 1 ] ||
    ! grep -q '^synth: no live audio output, writing the audio to .*/skq-synth.wav, SoundFont' "$work/err"
then
    fail "no server: status $status, said:"
    cat "$work/err"
fi

# A server that accepts and never answers: a line within a few seconds.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$work/port" &
listener=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
play PULSE_SERVER=tcp:127.0.0.1:$port
finish
if [ "$status" != 0 ] || [ "$took" -gt $(((song_s + 8) * 1000)) ] || [ "$(lines)" != 1 ] ||
    ! grep -q "^synth: no live audio output (the sound server at tcp:127.0.0.1:$port did not answer within 5 s), writing the audio to" "$work/err"
then
    fail "silent server: status $status after $took ms, said:"
    cat "$work/err"
fi

[ "$failures" = 0 ] && echo "all cases passed"
[ "$failures" = 0 ]
