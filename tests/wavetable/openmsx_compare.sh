#!/usr/bin/env bash
# Renders every song of the openttd-openmsx set on the virtual clock on the wavetable device of
# the built-in set (its patches from GMWAVE.KRL, read from disk) and on the synth device with the
# whole TimGM6mb SoundFont, and compares the two WAV files.
#   openmsx_compare.sh BUILD_DIR WAV_DIFFERENCE            the built-in set
#   openmsx_compare.sh BUILD_DIR WAV_DIFFERENCE 1024       a wavetable device of 1024 KiB only
# A line per song: the difference in dB below the music ("identical" when there is none), then
# what the wavetable device says it held. The difference is shown, not judged: a message that
# follows a patch's upload reaches the device later by the time the upload took the program (two
# far calls a block), and now and then that puts a note into FluidSynth's next 64-frame block
# (the device itself sounds as the synth given the same messages at the same times: test area
# wavetable_slow). Fails when a disk block other than a patch's last was not of the size the
# device asked for, when sample memory went past its size, a patch was refused or a note left
# silent; with a memory size given it compares nothing and asks instead that some song had
# patches let go and taken again.
set -euo pipefail
build=$(cd "$1" && pwd)
difference=$2
memory=${3:-}
songs=/usr/share/games/openttd/baseset/openmsx
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
if ! compgen -G "$songs/*.mid" >/dev/null || [ ! -r "$soundfont" ]; then
    echo "the openttd-openmsx package or TimGM6mb is not installed: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$memory" ]; then
    cat >"$work/driver.toml" <<TOML
[[device]]
handle = 6
class = "midi"
product = "Small wavetable"
preference = 3
timer_ticks = 100
memreq = 1024
backend = "wavetable"
memory_kib = $memory
TOML
fi

render() {  # song, preference, output, stderr file, extra environment...
    local song=$1 pref=$2 out=$3 err=$4
    shift 4
    env -i PATH="$PATH" HOME="$work" XDG_STATE_HOME="$work/xdg" XDG_CONFIG_HOME="$work/xdg" \
        SKQ_CLOCK=virtual SKQ_OUTPUT="wav:$out" SKQ_LOCK_DIR="$work/locks-$(basename "$out")" \
        "$@" "$build/tuneplay" "$song" "-P$pref" >/dev/null 2>"$err" </dev/null
}

one_song() {
    local song=$1 name said db config=()
    name=$(basename "$song" .mid)
    [ -z "$memory" ] || config=(SKQ_DRIVER_CONFIG="$work/driver.toml")
    render "$song" 3 "$work/$name-wave.wav" "$work/$name-wave.err" "${config[@]}" ||
        { echo "$name: the wavetable render failed: $(tail -1 "$work/$name-wave.err")"; return 1; }
    said=$(grep -E '^wavetable: [0-9]+ patch(es)? taken' "$work/$name-wave.err" || true)
    if [ -z "$memory" ]; then
        render "$song" 0 "$work/$name-synth.wav" "$work/$name-synth.err" SKQ_SOUNDFONT="$soundfont" ||
            { echo "$name: the synth render failed"; return 1; }
        db=$("$difference" "$work/$name-synth.wav" "$work/$name-wave.wav" | cut -d' ' -f1)
    else
        db=-
    fi
    rm -f "$work/$name-"*.wav
    echo "$name $db ${said#wavetable: }"
}
export -f one_song render
export work build difference memory soundfont

status=0
ls "$songs"/*.mid | xargs -P 3 -I{} bash -c 'one_song "$@"' _ {} >"$work/results.txt" || status=1
sort "$work/results.txt"
while read -r name db rest; do
    case $rest in
        *"not of the"*) echo "FAIL $name: a disk block of another size"; status=1 ;;
    esac
    refused=$(sed -n 's/.*, \([0-9]*\) refused.*/\1/p' <<<"$rest")
    [ "${refused:-0}" = 0 ] || { echo "FAIL $name: $refused patches refused"; status=1; }
    silent=$(sed -n 's/.* \([0-9]*\) notes silent.*/\1/p' <<<"$rest")
    if [ -z "$memory" ] && [ "${silent:-0}" != 0 ]; then
        echo "FAIL $name: $silent notes silent"; status=1
    fi
    peak=$(sed -n 's/.*at most \([0-9]*\) of \([0-9]*\) bytes/\1 \2/p' <<<"$rest")
    if [ -n "$peak" ]; then
        read -r used size <<<"$peak"
        [ "$used" -le "$size" ] || { echo "FAIL $name: sample memory $used of $size"; status=1; }
    fi
done <"$work/results.txt"
if [ -n "$memory" ] && ! grep -qv ' 0 let go' "$work/results.txt"; then
    echo "FAIL: no song let a patch go in $memory KiB"; status=1
fi
exit $status
