#!/usr/bin/env bash
# Plays every song of the openttd-openmsx set through tuneplay on the virtual clock into a capture
# device and digests what each run leaves: the capture log, the captured MIDI file, the text
# screen, standard output, the exit code and the event trace of a second run with -V9. The digests are compared with a stored list, so a
# change that alters what a song does is seen.
#   tests/openmsx_digest.sh BUILD_DIR            compare with tests/data/openmsx_outputs.sha256
#   tests/openmsx_digest.sh BUILD_DIR --write    store the digests of this build
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-check}
here=$(cd "$(dirname "$0")" && pwd)
stored="$here/data/openmsx_outputs.sha256"
songs=/usr/share/games/openttd/baseset/openmsx
if ! compgen -G "$songs/*.mid" >/dev/null; then
    echo "the openttd-openmsx package is not installed: skipped"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/driver.toml" <<TOML
[[device]]
class = "midi"
product = "Capture"
preference = 0
timer_ticks = 0
backend = "capture"
capture = "capture.log"
smf = "capture.mid"
TOML

digest_song() {
    local song=$1 name dir code
    name=$(basename "$song" .mid)
    dir="$work/$name"
    mkdir -p "$dir/xdg"
    code=0
    (cd "$dir" && env -i PATH="$PATH" HOME="$dir" XDG_STATE_HOME="$dir/xdg" \
        XDG_CONFIG_HOME="$dir/xdg" SKQ_CLOCK=virtual SKQ_OUTPUT=none \
        SKQ_DRIVER_CONFIG="$work/driver.toml" SKQ_SCREEN="$dir/screen.txt" \
        SKQ_LOCK_DIR="$dir/locks" "$build/tuneplay" "$song" >"$dir/stdout.txt" 2>/dev/null \
        </dev/null) || code=$?
    echo "$code" >"$dir/exit.txt"
    # The same song again with the event trace: every event as the interpreter saw it.
    (cd "$dir" && env -i PATH="$PATH" HOME="$dir" XDG_STATE_HOME="$dir/xdg" \
        XDG_CONFIG_HOME="$dir/xdg" SKQ_CLOCK=virtual SKQ_OUTPUT=none \
        SKQ_DRIVER_CONFIG="$work/driver.toml" SKQ_LOCK_DIR="$dir/locks" \
        "$build/tuneplay" "$song" -V9 >"$dir/trace.txt" 2>/dev/null </dev/null) || true
    for f in capture.log capture.mid screen.txt stdout.txt exit.txt trace.txt; do
        printf '%s/%s %s\n' "$name" "$f" "$(sha256sum <"$dir/$f" | cut -d' ' -f1)"
    done
}
export -f digest_song
export work build

ls "$songs"/*.mid | sort | xargs -P "$(nproc)" -I{} bash -c 'digest_song "$@"' _ {} \
    | sort >"$work/digests"

if [ "$mode" = --write ]; then
    cp "$work/digests" "$stored"
    echo "stored $(wc -l <"$stored") digests in $stored"
    exit 0
fi
if diff -u "$stored" "$work/digests"; then
    echo "all $(wc -l <"$stored") outputs as stored"
else
    echo "the outputs above differ from the stored digests"
    exit 1
fi
