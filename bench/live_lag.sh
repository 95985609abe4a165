#!/usr/bin/env bash
# The lag of live audio behind the machine over minutes: busy_schedule played 30 % slower (3 min
# 9 s) on the real clock through a private PulseAudio null sink, recorded with the host time of
# every frame, and compared second by second with the render on the virtual clock (what
# tests/live_audio.sh does in 20 s): the lag at the start and at the end, the largest lag of any
# frame from its hand-over by the machine (a message's sound starts at one), gaps, underruns and
# dropped frames. On the synth and the FM synthesizer, quiet and with every core busy.
#
#   bench/live_lag.sh [-s SECONDS] [-d synth|fm] [-q|-b] [-n NICE]
#
#   -s SECONDS  seconds of music compared (default 180)
#   -d DEVICE   only this device (default both)
#   -q, -b      only quiet, only busy (default both)
#   -n NICE     the niceness of the busy loops (default 19, background work)
#   -p          the player as it comes, not at real-time priority (see tests/live_audio.sh)
#   BUILD=dir   the build folder (default build); KEEP=DIR keeps each run's files in DIR/<run>
set -u
cd "$(dirname "$0")/.."
build=${BUILD:-build}
seconds=180
devices="synth fm"
loads="quiet busy"
busy_nice=19
player=
while getopts "s:d:qbn:p" opt; do
    case $opt in
        s) seconds=$OPTARG ;;
        d) devices=$OPTARG ;;
        q) loads=quiet ;;
        b) loads=busy ;;
        n) busy_nice=$OPTARG ;;
        p) player=normal ;;
        *) sed -n '2,17p' "$0"; exit 2 ;;
    esac
done
compare=$build/tests/live_audio_compare
record=$build/tests/live_audio_record
for need in "$build/tuneplay" "$compare" "$record"; do
    [ -x "$need" ] || { echo "no $need: build first (make build)"; exit 1; }
done

for device in $devices; do
    for load in $loads; do
        run=$device-$load
        echo "== $run, $seconds s of music, host load average $(cut -d' ' -f1-3 /proc/loadavg)"
        env SKQ_LIVE_AUDIO_DEVICE="$device" SKQ_LIVE_AUDIO_SECONDS="$seconds" \
            SKQ_LIVE_AUDIO_TEMPO=-30 SKQ_LIVE_AUDIO_BUSY_NICE="$busy_nice" \
            ${player:+SKQ_LIVE_AUDIO_PLAYER=$player} \
            ${KEEP:+SKQ_LIVE_AUDIO_KEEP="$KEEP/$run"} \
            $([ "$load" = busy ] && echo SKQ_LIVE_AUDIO_BUSY=1) \
            bash tests/live_audio.sh "$build" "$compare" "$record"
        echo "-- $run: exit $?"
    done
done
