#!/bin/bash
# The lines that the README and tuneplay(1) quote from tuneplay's standard error, the line that
# says where the sound goes, are what tuneplay prints for the run the text names: the synth's on
# the virtual clock (README), the FM device's on the virtual clock (README and tuneplay(1)), run
# in a folder that stands for /home/me. The SoundFont is the host's, so its file is not compared.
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
trap 'rm -rf "$work"' EXIT
home=$work/me
mkdir -p "$home" "$work/run"

# One note of a quarter at 120 quarter notes a minute.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\23\0\377\121\3\7\241\40\0\220\74\100\140\200\74\0\0\377\57\0' \
    >"$home/song.mid"

# The line tuneplay prints on standard error that begins with $1, for the arguments after it.
said() {
    local prefix=$1
    shift
    (cd "$home" && env -u SKQ_OUTPUT -u SKQ_DRIVER_CONFIG -u SKQ_SOUNDFONT -u SKQ_DRIVE_C \
        SKQ_CLOCK=virtual XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
        XDG_RUNTIME_DIR="$work/run" "$build/tuneplay" "$@" >/dev/null 2>"$work/err")
    grep "^$prefix" "$work/err" | head -1
}

# The quoted line with the folder and the SoundFont's file made the run's.
expected() { sed -e "s#/home/me#$home#g" -e 's#SoundFont /[^ ]*#SoundFont FILE#'; }
comparable() { sed -e 's#SoundFont /[^ ]*#SoundFont FILE#'; }

# README: the indented lines that begin with "synth: " or "fm: ".
readme=$(grep -E '^    (synth|fm): ' "$src/README.md" | sed 's/^    //')
[ -n "$readme" ] || fail "README.md quotes no line of the synth or the FM device"
# tuneplay(1): the .EX blocks that begin with "fm: ", their lines joined, escapes undone.
page=$(awk '/^\.EX/ { inside = 1; text = ""; next }
            /^\.EE/ { if (text ~ /^fm: /) print text; inside = 0; next }
            inside { sub(/^ +/, ""); text = text (text == "" ? "" : " ") $0 }' \
       "$src/man/tuneplay.1" | sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g")
[ -n "$page" ] || fail "tuneplay.1 quotes no line of the FM device"

synth=$(said "synth: " song.mid | comparable)
fm=$(said "fm: " song.mid -P2)
while IFS= read -r line; do
    [ -n "$line" ] || continue
    case $line in
        synth:*) got=$synth ;;
        fm:*) got=$fm ;;
    esac
    want=$(echo "$line" | expected)
    [ "$got" = "$want" ] || fail "quoted: $want
    printed: $got"
done <<<"$readme
$page"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "quoted lines: $(echo "$readme" | wc -l) of the README, $(echo "$page" | wc -l) of tuneplay(1)"
