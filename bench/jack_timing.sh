#!/usr/bin/env bash
# MIDI through a jack device, timed against the schedule: tests/jack_midi.sh quiet and busy on the
# build's tuneplay (a JACK server of its own with the dummy backend, a stamping client of its own),
# one table line per song (messages, frame error p50/p99/max after one constant, drift).
#   bench/jack_timing.sh [BUILD_DIR] [SONG.mid ...]
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
[ $# -gt 0 ] && shift
for load in quiet busy; do
    echo "== $load"
    "$here/tests/jack_midi.sh" "$load" "$build" "$build/tests/jack_stamp" "$@"
done
