#!/bin/bash
# The lines that the README and tuneplay(1) quote from tuneplay's standard error are what tuneplay
# prints for the run the text names: the line that says where the sound goes, of the synth on
# the virtual clock (README) and with live audio (tuneplay(1), through a private PulseAudio when
# one starts here; it ends by itself once idle for 10 s), and of the FM device on the virtual
# clock (README and tuneplay(1)), run in a folder that stands for /home/me; the wavetable
# device's line at its close for the demo song (README); and the lines that follow a stream's
# reader going away (README). The SoundFont is the host's, so its file is not compared. And the
# examples of both that pipe into sox run as they stand, on a short song.
# Usage: quoted_lines.sh SOURCE_DIR BUILD_DIR.
set -u
src=${1:?source folder}
build=$(cd "${2:?build folder}" && pwd)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
cleanup() {
    [ -f "$work/pulse-run/pulse/pid" ] && kill "$(cat "$work/pulse-run/pulse/pid")" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
home=$work/me
mkdir -p "$home" "$work/run"
demo_song=/usr/share/games/openttd/baseset/openmsx/busy_schedule.mid

# One note of a quarter at 120 quarter notes a minute.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\23\0\377\121\3\7\241\40\0\220\74\100\140\200\74\0\0\377\57\0' \
    >"$home/song.mid"

# The line tuneplay prints on standard error that begins with $1, for the arguments after it,
# with the assignments of the array run_env in its environment.
run_env=(SKQ_CLOCK=virtual)
said() {
    local prefix=$1
    shift
    (cd "$home" && env -u SKQ_OUTPUT -u SKQ_DRIVER_CONFIG -u SKQ_SOUNDFONT -u SKQ_DRIVE_C \
        -u SKQ_CLOCK XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
        XDG_RUNTIME_DIR="$work/run" "${run_env[@]}" "$build/tuneplay" "$@" </dev/null \
        >/dev/null 2>"$work/err")
    grep -A"${after:-0}" "^$prefix" "$work/err" | head -$((${after:-0} + 1))
}

# What tuneplay says with live audio: through a private PulseAudio with a null sink, in receive
# only mode for a moment. Empty when no server starts here.
live_said() {
    command -v pulseaudio >/dev/null && command -v pactl >/dev/null || return 0
    local run=$work/pulse-run
    mkdir -p "$run" && chmod 700 "$run"
    XDG_RUNTIME_DIR=$run HOME=$work pulseaudio -n --daemonize=yes --exit-idle-time=10 \
        --log-target=file:"$work/pulse.log" -L module-native-protocol-unix \
        -L "module-null-sink sink_name=quoted" 2>/dev/null || return 0
    for _ in $(seq 50); do
        PULSE_SERVER=unix:$run/pulse/native pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    run_env=(SKQ_KEYS=0.5:esc PULSE_SERVER=unix:$run/pulse/native PULSE_SINK=quoted)
    said "$1" song.mid I
    run_env=(SKQ_CLOCK=virtual)
}

# The quoted line with the folder and the SoundFont's file made the run's.
expected() { sed -e "s#/home/me#$home#g" -e 's#SoundFont /[^ ]*#SoundFont FILE#'; }
comparable() { sed -e 's#SoundFont /[^ ]*#SoundFont FILE#'; }

# README: the indented lines that begin with "synth: ", "fm: " or "wavetable: ".
readme=$(grep -E '^    (synth|fm|wavetable): ' "$src/README.md" | sed 's/^    //')
[ -n "$readme" ] || fail "README.md quotes no line of the synth or the FM device"
# tuneplay(1): the .EX blocks that begin with "synth: " or "fm: ", their lines joined, escapes
# undone.
page=$(awk '/^\.EX/ { inside = 1; text = ""; next }
            /^\.EE/ { if (text ~ /^(synth|fm): /) print text; inside = 0; next }
            inside { sub(/^ +/, ""); text = text (text == "" ? "" : " ") $0 }' \
       "$src/man/tuneplay.1" | sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g")
[ -n "$page" ] || fail "tuneplay.1 quotes no line of the FM device"

synth=$(said "synth: " song.mid | comparable)
fm=$(said "fm: " song.mid -P2)
live=$(live_said "synth: " | comparable)
closed=$(
    cd "$home" && env -u SKQ_DRIVER_CONFIG -u SKQ_SOUNDFONT -u SKQ_DRIVE_C SKQ_CLOCK=virtual \
        SKQ_OUTPUT=wav:- XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
        XDG_RUNTIME_DIR="$work/run" "$build/tuneplay" song.mid </dev/null 2>"$work/closed.err" | true
    grep -A1 "was closed by its reader" "$work/closed.err"
)
checked=0
while IFS= read -r line; do
    [ -n "$line" ] || continue
    case $line in
        "synth: playing live audio through "*)
            got=$live
            if [ -z "$got" ]; then
                echo "note: no PulseAudio starts here; not compared: $line"
                continue
            fi
            ;;
        "synth: standard output (WAV) was closed by its reader"*)
            got=$closed
            line="$line
$(grep -A1 -F "    $line" "$src/README.md" | sed -n '2s/^    //p')"
            ;;
        synth:*) got=$synth ;;
        fm:*) got=$fm ;;
        "wavetable: "[0-9]*)
            if [ ! -f "$demo_song" ]; then
                echo "note: $demo_song is missing (openttd-openmsx); not compared: $line"
                continue
            fi
            got=$(after=0 said "wavetable: [0-9]" "$demo_song" -P3)
            ;;
        *) got="" ;;
    esac
    want=$(echo "$line" | expected)
    [ "$got" = "$want" ] || fail "quoted: $want
    printed: $got"
    checked=$((checked + 1))
done <<<"$readme
$page"

# The examples that pipe tuneplay's or skq-render's audio into sox: the README's indented lines
# and the lines of tuneplay(1)'s examples, each run in a folder that holds song.mid.
pipes=$({
    grep -E '^    [A-Za-z_=:. /-]*(tuneplay|skq-render) .*\| *sox ' "$src/README.md"
    awk '/^\.EX/ { inside = 1; next } /^\.EE/ { inside = 0; next } inside' "$src/man/tuneplay.1" |
        sed -e 's/\\-/-/g' | grep -E '\| *sox '
} | sed -e 's/^ *//' -e "s#build/#$build/#g")
[ -n "$pipes" ] || fail "no example pipes the audio into sox"
while IFS= read -r command; do
    [ -n "$command" ] || continue
    if ! (cd "$home" && env -u SKQ_DRIVER_CONFIG -u SKQ_SOUNDFONT -u SKQ_DRIVE_C -u SKQ_OUTPUT \
        PATH="$build:$PATH" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
        XDG_RUNTIME_DIR="$work/run" timeout 120 bash -o pipefail -c "$command" \
        </dev/null >"$work/pipe.out" 2>&1); then
        fail "the example fails: $command
$(grep -v '^ *$' "$work/pipe.out" | tail -5)"
    fi
done <<<"$pipes"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "quoted lines: $checked compared, of the README and tuneplay(1); $(echo "$pipes" | wc -l) pipe examples run"
