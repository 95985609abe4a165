#!/bin/bash
# The manual pages: groff formats each without a warning, man renders each, and the pages keep
# up with the code: every key that the driver's file reader accepts is in skq-driver.toml(5),
# every SKQ_ variable that the programs read is in tuneplay(1), and every device file example
# in skq-driver.toml(5) is one that the driver accepts; and the texts that list the devices (the
# README's opening, tuneplay(1), tuneplay --help, the package description) name every kind of the
# built-in set, the default audio files and the kit's other pages.
# Usage: manpages.sh SOURCE_DIR BUILD_DIR. Exit 77 (skipped) when groff or man is missing.
set -u
src=${1:?source folder}
build=$(cd "${2:?build folder}" && pwd)
man_dir=$src/man
pages=(tuneplay.1 devrank.1 mkpatchlib.1 skq-render.1 skq-driver.toml.5)

for tool in groff man; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (make deps installs it)"
        exit 77
    fi
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for page in "${pages[@]}"; do
    file=$man_dir/$page
    if [ ! -f "$file" ]; then
        fail "$page is missing"
        continue
    fi
    if ! groff -man -ww -z "$file" >"$work/groff.err" 2>&1 || [ -s "$work/groff.err" ]; then
        fail "groff -man -ww -z $page:"
        cat "$work/groff.err"
    fi
    if ! MANWIDTH=80 man --warnings -l -P cat "$file" >"$work/man.out" 2>"$work/man.err" ||
        [ -s "$work/man.err" ]; then
        fail "man -l $page:"
        cat "$work/man.err"
    fi
    name=${page%.*}
    if ! grep -q "^NAME" "$work/man.out" || ! grep -qi "^ *${name//./\\.} " "$work/man.out"; then
        fail "man -l $page renders no NAME section for $name"
    fi
done

# Keys of the driver's device file, as its reader compares them.
toml_page=$man_dir/skq-driver.toml.5
# (each row of its key tables begins with {"key",)
keys=$(grep -oE '^ *\{"[a-z_]+",' "$src/config/config.cpp" | grep -oE '[a-z_]+')
[ -n "$keys" ] || fail "no keys found in config/config.cpp"
keys=$(echo "$keys" | tr ' ' '\n' | sort -u)
for key in $keys; do
    grep -E '^\.(B|BR|BI|RB)( |$)' "$toml_page" | grep -qw -- "$key" ||
        fail "skq-driver.toml.5 does not describe the key \"$key\""
done

# The SKQ_ variables the programs read.
vars=$(grep -rhoE '(getenv|env)\("SKQ_[A-Z_]*"' "$src/machine" "$src/driver" "$src/config" "$src/devices" "$src/boot" \
    "$src/guest" | grep -oE 'SKQ_[A-Z_]*' | sort -u)
vars+=" $(grep -rhoE '"SKQ_DRIVE_"' "$src/machine" | tr -d '"' | sort -u)"
for var in $vars; do
    grep -q "${var//\\/}" "$man_dir/tuneplay.1" || fail "tuneplay.1 does not describe $var"
done

# Each example of a device file (an .EX block that begins with [[device]]) is read by the driver.
if [ -x "$build/devrank" ]; then
    awk -v dir="$work" '
        /^\.EX/ { n++; file = dir "/example" n ".toml"; inside = 1; first = 1; next }
        /^\.EE/ { inside = 0; next }
        inside {
            if (first && $0 !~ /^\[\[device\]\]/) inside = 0
            else print > file
            first = 0
        }' "$toml_page"
    examples=("$work"/example*.toml)
    [ -e "${examples[0]}" ] || fail "skq-driver.toml.5 has no device file example"
    for example in "${examples[@]}"; do
        [ -e "$example" ] || continue
        if ! (cd "$work" && SKQ_CLOCK=virtual SKQ_DRIVER_CONFIG=$example SKQ_STATE=$work/state \
            SKQ_LOCK_DIR=$work/locks "$build/devrank" L >"$work/devrank.out" 2>&1); then
            fail "the driver refuses the example in skq-driver.toml.5:"
            cat "$example" "$work/devrank.out"
        fi
    done
else
    fail "$build/devrank is not built"
fi

# The texts that list the kit's devices name every kind of device of the built-in set: the
# README's opening, tuneplay(1)'s description, the first paragraph of tuneplay --help and the
# package's description.
declare -A device_words=([synth]="synthesizer" [fm]="FM synthesizer" [wavetable]="wavetable"
    [capture]="capture device" [port]="MIDI port")
builtin=$(grep -oE '^backend = "[a-z]+"' "$src/config/builtin_devices.h" | grep -oE '"[a-z]+"' |
    tr -d '"' | sort -u)
[ -n "$builtin" ] || fail "no backend found in config/builtin_devices.h"
help=$("$build/tuneplay" --help 2>/dev/null)
declare -A lists=(
    ["README.md's opening"]=$(awk 'NR > 1 && /^#/ { exit } { print }' "$src/README.md")
    ["tuneplay.1's DESCRIPTION"]=$(awk '/^\.SH DESCRIPTION/ { on = 1; next } /^\.PP/ { exit } on' \
        "$src/man/tuneplay.1")
    ["tuneplay --help"]=$(echo "$help" | awk '/^$/ { exit } { print }')
    ["the package description"]=$(sed -n '/CPACK_DEBIAN_PACKAGE_DESCRIPTION$/,/")/p' \
        "$src/cmake/Install.cmake")
)
for where in "${!lists[@]}"; do
    text=$(echo "${lists[$where]}" | tr '\n' ' ' | tr -s ' ')
    for backend in $builtin; do
        word=${device_words[$backend]:-$backend}
        grep -qi -- "$word" <<<"$text" || fail "$where does not name the $backend device (\"$word\")"
    done
done

# The file each rendering device writes by default is among the files of tuneplay(1) and
# tuneplay --help.
wavs=$(grep -rhoE '"skq-[a-z]+\.wav"' "$src/devices" | tr -d '"' | sort -u)
[ -n "$wavs" ] || fail "no default audio file found in devices/"
files_section=$(awk '/^\.SH FILES/ { on = 1; next } /^\.SH/ { on = 0 } on' "$src/man/tuneplay.1" |
    sed 's/\\-/-/g')
for wav in $wavs; do
    grep -qF "$wav" <<<"$files_section" || fail "tuneplay.1 does not list $wav in FILES"
    grep -qF "$wav" <<<"$help" || fail "tuneplay --help does not list $wav"
done

# tuneplay(1), skq-driver.toml(5) and tuneplay --help refer to every other page of the kit.
for page in "${pages[@]}"; do
    ref="${page%.*}(${page##*.})"
    for referrer in tuneplay.1 skq-driver.toml.5; do
        [ "$referrer" = "$page" ] && continue
        awk '/^\.SH SEE ALSO/ { on = 1; next } /^\.SH/ { on = 0 } on' "$man_dir/$referrer" |
            sed -e 's/\\-/-/g' -e 's/^\.BR* //' -e 's/ (/(/' -e 's/,$//' | grep -qxF "$ref" ||
            fail "the SEE ALSO of $referrer does not name $ref"
    done
    [ "$page" = tuneplay.1 ] ||
        grep -E '^See ' <<<"$help" | grep -qF "$ref" || fail "tuneplay --help does not name $ref"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "manual pages: ${#pages[@]} pages, $(echo "$keys" | wc -w) file keys, $(echo $vars | wc -w) variables checked"
