#!/bin/bash
# `cmake --install` into a fresh prefix lays out what the programs expect: bin/ with the four
# programs, share/skq/ with everything of the data folder, the manuals gzipped in share/man, the
# README in share/doc/skq; the installed programs run from another folder. When the programs
# look for their data folder as ../share/skq beside bin/, an installed patch library is found
# there with no SKQ_DRIVE_C.
# Usage: install_layout.sh SOURCE_DIR BUILD_DIR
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
prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi

for program in tuneplay devrank mkpatchlib skq-render; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
[ -d "$prefix/share/skq" ] || fail "share/skq is not installed"
for data in "$build/data" "$src/data"; do
    [ -d "$data" ] || continue
    while IFS= read -r -d '' file; do
        rel=${file#"$data"/}
        cmp -s "$file" "$prefix/share/skq/$rel" || fail "share/skq/$rel differs from $file"
    done < <(find "$data" -type f -print0)
done
for page in man1/tuneplay.1 man1/devrank.1 man1/mkpatchlib.1 man1/skq-render.1 \
    man5/skq-driver.toml.5; do
    gz=$prefix/share/man/$page.gz
    if [ ! -f "$gz" ]; then
        fail "share/man/$page.gz is not installed"
    elif ! gzip -dc "$gz" | cmp -s - "$src/man/${page#*/}"; then
        fail "share/man/$page.gz is not the source page"
    fi
done
[ -f "$prefix/share/doc/skq/README.md" ] || fail "share/doc/skq/README.md is not installed"
[ -e "$prefix/share/doc/skq-audio-kit" ] && fail "the Debian-only files are installed too"

# The installed programs, run from an empty folder on the virtual clock.
run=$work/elsewhere
mkdir -p "$run"
export SKQ_CLOCK=virtual SKQ_OUTPUT=none SKQ_STATE=$work/state SKQ_LOCK_DIR=$work/locks
unset SKQ_DRIVE_C SKQ_DRIVER_CONFIG
(cd "$run" && "$prefix/bin/devrank" L >"$work/devrank.out" 2>&1) ||
    fail "the installed devrank: $(cat "$work/devrank.out")"
# The installed skq-render runs the tuneplay beside it.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\14\0\220\74\100\140\200\74\0\0\377\57\0' \
    >"$work/note.mid"
(cd "$run" && "$prefix/bin/skq-render" -q -d "$work/wav" "$work/note.mid" \
    >"$work/render.out" 2>&1 && [ -s "$work/wav/note.wav" ]) ||
    fail "the installed skq-render: $(cat "$work/render.out")"

if grep -q "share/skq" "$prefix/bin/tuneplay"; then
    printf 'zstr test\npatch 0 hex 01 02 03\n' >"$work/lib.txt"
    "$prefix/bin/mkpatchlib" "$work/lib.txt" "$prefix/share/skq/SKQTEST.BNK" >/dev/null ||
        fail "mkpatchlib"
    printf '[[device]]\nproduct = "Library test"\nbackend = "null"\nlibrary = "SKQTEST.BNK"\n' \
        >"$work/lib.toml"
    printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\4\0\377\57\0' >"$work/song.mid"
    (cd "$run" && SKQ_DOS_PATH= SKQ_DRIVER_CONFIG=$work/lib.toml \
        "$prefix/bin/tuneplay" "$work/song.mid" >"$work/tuneplay.out" 2>&1) ||
        fail "the installed tuneplay does not find its patch library in share/skq:" \
            "$(cat "$work/tuneplay.out")"
else
    echo "note: the programs do not look for ../share/skq yet; the data folder check is left out"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "install layout: ok"
