#!/bin/bash
# The layer rules catch what breaks them: layers.sh names every include planted in a copy of
# the source tree's layers, and only those (and every read of the environment outside
# host/environment.cpp), and skq_check_guest_links fails a configuration
# where a guest target links a host library.
# Usage: layers_test.sh SOURCE_DIR CMAKE
set -u
src=${1:?usage: layers_test.sh SOURCE_DIR CMAKE}
cmake=${2:?usage: layers_test.sh SOURCE_DIR CMAKE}
check="$src/tests/layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for dir in guest devices host machine records text; do cp -r "$src/$dir" "$work/"; done
"$check" "$work" >"$work/clean.txt" || fail "the copied tree breaks the rules: $(cat "$work/clean.txt")"

# file | include; the first group breaks a rule, the second keeps to them.
planted=(
    'guest/devrank/report.cpp|#include "driver/driver.h"'
    'guest/talmo/talmo.h|#include <toml++/toml.hpp>'
    'guest/tuneplay/loader.cpp|#include "guest/../midi/smf.h"'
    'guest/tuneplay/display.cpp|#include "host/console.h"'
    'guest/talmo/talmo.h|#include "host/signals.h"'
    'machine/machine.cpp|#include "host/terminal.h"'
    'devices/backends.h|#include "host/environment.h"'
    'host/console.cpp|#include "driver/driver.h"'
    'devices/backends.h|#include "machine/machine.h"'
    'devices/backends.h|#include "records/records.h"'
    'machine/memory.h|#include "devices/backends.h"'
    'records/codes.h|#include "machine/machine.h"'
    'text/shown_text.h|#include "machine/machine.h"'
    'devices/backends.h|const char* home = std::getenv("HOME");'
    'host/console.cpp|extern char** environ;'
)
allowed=(
    'guest/devrank/report.cpp|#include "records/services.h"'
    'guest/devrank/report.cpp|#include <vector>'
    'devices/backends.h|#include "records/codes.h"'
    'devices/backends.h|#include "files/replace_file.h"'
    'records/codes.h|#include "machine/far_ptr.h"'
    'devices/backends.h|#include "text/shown_text.h"'
    'machine/memory.h|#include "text/shown_text.h"'
    'host/console.cpp|#include "machine/video.h"'
    'host/environment.cpp|const char* shell = std::getenv("SHELL");'
)
expected=()
for plant in "${planted[@]}" "${allowed[@]}"; do
    file=${plant%%|*} line=${plant#*|}
    [ -f "$work/$file" ] || { fail "no $file to plant into"; continue; }
    printf '%s\n' "$line" >>"$work/$file"
done
for plant in "${planted[@]}"; do
    file=${plant%%|*} line=${plant#*|}
    expected+=("$file:$(grep -nxF "$line" "$work/$file" | tail -1 | cut -d: -f1): $line: ")
done

"$check" "$work" >"$work/out.txt"
status=$?
echo "--- layers.sh on the planted copy (status $status):"
cat "$work/out.txt"
[ "$status" = 1 ] || fail "status $status, not 1"
for want in "${expected[@]}"; do
    grep -qF -- "$want" "$work/out.txt" || fail "not named: $want"
done
lines=$(wc -l <"$work/out.txt")
[ "$lines" = "${#planted[@]}" ] || fail "$lines lines for ${#planted[@]} planted includes"

# The link rule, on a project of empty targets.
mkdir -p "$work/links"
cat >"$work/links/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(links NONE)
include("$src/cmake/GuestLinks.cmake")
foreach(t machine records driver talmo guest_frame guest_devrank)
  add_library(\${t} INTERFACE)
endforeach()
target_link_libraries(talmo INTERFACE records machine)
target_link_libraries(guest_devrank INTERFACE guest_frame talmo \${BAD_LINK})
skq_check_guest_links(talmo guest_frame guest_devrank)
EOF
"$cmake" -S "$work/links" -B "$work/links/good" >"$work/good.txt" 2>&1 ||
    fail "a guest target of machine, records and guest targets is refused: $(cat "$work/good.txt")"
if "$cmake" -S "$work/links" -B "$work/links/bad" -DBAD_LINK=driver >"$work/bad.txt" 2>&1; then
    fail "a guest target linking driver configures"
fi
echo "--- the configuration with guest_devrank linking driver:"
grep -E "Guest targets link only|  guest_devrank links" "$work/bad.txt"
grep -qF "guest_devrank links driver" "$work/bad.txt" || fail "the bad link is not named"
if "$cmake" -S "$work/links" -B "$work/links/host" -DBAD_LINK=host >"$work/host.txt" 2>&1; then
    fail "a guest target linking host configures"
fi
grep -qF "guest_devrank links host" "$work/host.txt" || fail "the link of host is not named"

[ "$failures" = 0 ] && echo "PASS" || exit 1
