#!/usr/bin/env bash
# The lag of JACK audio behind the machine over two minutes: busy_schedule played on the real
# clock through a device with `output = "jack"` into a JACK server of its own (dummy backend,
# 48 kHz, 256-frame periods), recorded by a client of its own that stamps every period with the
# host time, and compared second by second with the render on the virtual clock (what
# tests/jack_audio.sh does in 20 s): the lag at the start and at the end, the largest lag of any
# frame from its hand-over by the machine, gaps, underruns and dropped frames. On the synth and
# the FM synthesizer, quiet and with every core busy.
#
#   bench/jack_audio_lag.sh [-s SECONDS] [-d synth|fm] [-q|-b]
#
#   -s SECONDS  seconds of music compared (default 120)
#   -d DEVICE   only this device (default both)
#   -q, -b      only quiet, only busy (default both)
#   BUILD=dir   the build folder (default build); KEEP=DIR keeps each run's files in DIR/<run>
set -u
cd "$(dirname "$0")/.."
build=${BUILD:-build}
seconds=120
devices="synth fm"
loads="quiet busy"
while getopts "s:d:qb" opt; do
    case $opt in
        s) seconds=$OPTARG ;;
        d) devices=$OPTARG ;;
        q) loads=quiet ;;
        b) loads=busy ;;
        *) sed -n '2,15p' "$0"; exit 2 ;;
    esac
done
compare=$build/tests/live_audio_compare
record=$build/tests/jack_record
for need in "$build/tuneplay" "$compare" "$record"; do
    [ -x "$need" ] || { echo "no $need: build first (make build)"; exit 1; }
done

for device in $devices; do
    for load in $loads; do
        run=$device-$load
        echo "== $run, $seconds s of music, host load average $(cut -d' ' -f1-3 /proc/loadavg)"
        env SKQ_JACK_AUDIO_DEVICE="$device" SKQ_JACK_AUDIO_SECONDS="$seconds" \
            ${KEEP:+SKQ_JACK_AUDIO_KEEP="$KEEP/$run"} \
            $([ "$load" = busy ] && echo SKQ_JACK_AUDIO_BUSY=1) \
            bash tests/jack_audio.sh play "$build" "$record" "$compare"
        echo "-- $run: exit $?"
    done
done
