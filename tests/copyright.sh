#!/bin/bash
# The licence of the kit and of what it ships: LICENSE gives the MIT (Expat) licence, and the
# Debian package's copyright file, in the machine-readable format, carries LICENSE's text as
# its Expat licence, gives every file of the installed data folder a Files paragraph of its own
# (not the kit's "*"), each with a Copyright and a License that a License paragraph spells out;
# and the DOS banners' rights line names the licence that LICENSE gives.
# Usage: copyright.sh SOURCE_DIR BUILD_DIR.
set -u
src=${1:?source folder}
build=$(cd "${2:?build folder}" && pwd)
copyright=$build/debian/copyright

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -f "$src/LICENSE" ] || fail "the source tree has no LICENSE"
head -1 "$src/LICENSE" 2>/dev/null | grep -qx "MIT License" || fail "LICENSE is not the MIT licence"
[ -f "$copyright" ] || {
    echo "FAIL: $copyright is not made"
    exit 1
}
[ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file is not in the machine-readable format"

# The paragraphs, one a line, fields between "|": Files (patterns joined by blanks), Copyright, License (its short
# name), whether it has a licence text of its own; "license NAME" for a License paragraph.
awk '
    function flush() {
        if (files != "") print "files|" files "|" copyright "|" license
        else if (license != "") print "license|" license "|" body
        files = copyright = license = ""; body = 0; field = ""
    }
    /^$/ { flush(); next }
    /^[A-Za-z-]+:/ {
        field = $1; sub(/:$/, "", field); value = $0; sub(/^[A-Za-z-]+: */, "", value)
        if (field == "Files") files = value
        if (field == "Copyright") copyright = value
        if (field == "License") license = value
        next
    }
    /^ / {
        if (field == "Files") files = files " " substr($0, 2)
        if (field == "License") body = 1
    }
    END { flush() }' "$copyright" >"$work/paragraphs"

licence_spelt_out() { awk -F'|' -v n="$1" '$1 == "license" && $2 == n && $3 == 1' "$work/paragraphs" | grep -q .; }
while IFS='|' read -r kind files holder licence; do
    [ "$kind" = files ] || continue
    [ -n "$holder" ] || fail "the Files paragraph of $files names no copyright holder"
    [ -n "$licence" ] || fail "the Files paragraph of $files names no licence"
    licence_spelt_out "$licence" || fail "no License paragraph spells out $licence (for $files)"
done <"$work/paragraphs"

# The kit's own Expat text, its License paragraph's, is LICENSE's.
awk 'on && /^$/ { exit } on; start && /^License: Expat$/ { on = 1 } { start = /^$/ }' "$copyright" |
    sed -e 's/^ //' -e 's/^\.$//' >"$work/expat"
sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" >"$work/license"
cmp -s "$work/expat" "$work/license" || fail "the copyright file's Expat text is not LICENSE's"

# Every file of the data folder as the package installs it, matched by the last Files
# paragraph whose pattern fits (the format's rule): one of its own.
set -f  # the patterns are matched, not expanded
if cmake --install "$build" --prefix "$work/usr" >"$work/install.log" 2>&1; then
    while IFS= read -r -d '' file; do
        path=usr/${file#"$work/usr/"}
        own=""
        while IFS='|' read -r kind files _; do
            [ "$kind" = files ] || continue
            for pattern in $files; do
                [[ $path == $pattern ]] && own=$pattern
            done
        done <"$work/paragraphs"
        [ -n "$own" ] && [ "$own" != "*" ] ||
            fail "the copyright file has no Files paragraph for $path"
    done < <(find "$work/usr/share/skq" -type f -print0)
else
    fail "cmake --install: $(tail -3 "$work/install.log")"
fi
set +f

# The banners' rights line names the licence.
for program in tuneplay devrank; do
    rights=$("$build/$program" </dev/null 2>/dev/null | sed -n 3p)
    grep -q "MIT licence" <<<"$rights" || fail "$program's banner does not name the MIT licence: $rights"
    grep -qi "all rights reserved" <<<"$rights" && fail "$program's banner reserves all rights: $rights"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "copyright: $(grep -c '^files' "$work/paragraphs") Files paragraphs; every data file has its own"
