#!/bin/bash
# `make demo` on a machine without live audio: no sound server is reachable (a private runtime
# folder and a PulseAudio address that leads nowhere), so the demo song is rendered on the
# virtual clock, in well under its playing time, into a WAV file of the whole song that the last
# line names by its absolute path; and make's sub-makes (the build's cmake --build) announce no
# folder they enter or leave. The build step itself is not run (make -o build): the tests run
# in that build folder, which must not be configured again under them.
# Usage: make_demo.sh SOURCE_DIR BUILD_DIR. Exit 77 (skipped) when the demo song is missing,
# when the build folder is not one that the Makefile's build step leaves as it is (a build of
# another type or of another tree), or when the host plays live audio even without a server.
set -u
src=$(cd "${1:?source folder}" && pwd)
build=$(cd "${2:?build folder}" && pwd)
song=/usr/share/games/openttd/baseset/openmsx/busy_schedule.mid

skip() {
    echo "SKIP: $*"
    exit 77
}
[ -f "$song" ] || skip "$song is missing (openttd-openmsx)"
cache=$build/CMakeCache.txt
grep -qx "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo" "$cache" ||
    skip "$build is not a RelWithDebInfo build, which make demo would configure again"
grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$cache" || skip "$build is not a build of $src"
grep -qx "SKQ_SANITIZE:BOOL=ON" "$cache" && skip "$build is a sanitizer build"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" "$work/demo"
chmod 700 "$work/run"
# Everything tuneplay looks for goes through private folders; no server answers there.
quiet_env=(env -u SKQ_OUTPUT -u SKQ_DRIVER_CONFIG -u SKQ_SOUNDFONT -u SKQ_DRIVE_C -u SKQ_CLOCK
    -u SKQ_STATE -u SKQ_LOCK_DIR -u SKQ_KEYS -u PULSE_SINK -u MAKEFLAGS -u MAKELEVEL
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
    XDG_STATE_HOME="$work/home/.state" PULSE_SERVER="unix:$work/run/no-server")

# A host whose sound card plays without a server has live audio: not the case tested here.
(cd "$work/home" && SKQ_KEYS=0.3:esc "${quiet_env[@]}" "$build/tuneplay" "$song" I \
    </dev/null >/dev/null 2>"$work/probe.err")
grep -q "playing live audio through" "$work/probe.err" &&
    skip "this host plays live audio without a sound server"

length=$("$build/tuneplay" --length "$song") || fail "tuneplay --length $song"
seconds=$((10#${length%%:*} * 60 + 10#${length##*:}))
start=$(date +%s)
# From the source folder, as a user types it (make -C would announce its own folder).
(cd "$src" && timeout $((seconds + 60)) "${quiet_env[@]}" make -o build demo BUILD="$build" \
    DEMO_DIR="$work/demo" DEMO_SONG="$song" JOBS=2 </dev/null >"$work/make.out" 2>&1)
status=$?
took=$(($(date +%s) - start))
[ "$status" -eq 0 ] || fail "make demo ended with status $status after $took s:
$(tail -5 "$work/make.out")"
[ "$took" -lt $((seconds / 4)) ] ||
    fail "make demo took $took s for a song of $length: it played the song in real time"
flags=$(cd "$src" && make -o build -pn demo BUILD="$build" 2>/dev/null | grep -m1 '^MAKEFLAGS')
case $flags in
*--no-print-directory*) ;;
*) fail "make's sub-makes announce every folder they enter (MAKEFLAGS: $flags)" ;;
esac
own=$(grep -E "(Entering|Leaving) directory" "$work/make.out" | head -2)
[ -z "$own" ] || fail "make demo shows make's own lines, such as:
$own"

last=$(tail -1 "$work/make.out")
wav=${last#make demo: the song is in }
if [ "$wav" = "$last" ] || [ "${wav#/}" = "$wav" ]; then
    fail "the last line names no absolute path of the audio: $last"
elif [ "$wav" != "$work/demo/skq-synth.wav" ]; then
    fail "the audio is not in the demo folder's skq-synth.wav: $wav"
elif command -v soxi >/dev/null; then
    heard=$(soxi -D "$wav" 2>/dev/null | cut -d. -f1)
    [ -n "$heard" ] && [ "$heard" -ge $((seconds - 1)) ] ||
        fail "$wav holds ${heard:-no} seconds of a song of $length"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "make demo rendered $length of music in $took s into $wav"
