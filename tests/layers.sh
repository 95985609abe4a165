#!/bin/bash
# The include rules of the layers, over the sources under SOURCE_DIR:
#   guest/     quoted includes only of guest/, machine/ and records/ (so nothing of host/, the
#              machine's host side); no host-only library
#   devices/   nothing of machine/ or host/, nor records/records.h and records/services.h (they
#              bring the machine with them)
#   machine/   nothing of the layers above it, host/ among them: it is handed its host side
#   host/      only host/, machine/ and text/
#   records/   only machine/far_ptr.h, machine/memory.h and records/
#   text/      only text/: every layer may include it
# Quoted includes are named from the source root. And the environment is read in one place,
# host/environment.cpp: no other source of the kit's folders names getenv or environ. One line
# per offending include or read, "file:line: the line: the rule"; the status is 1 when there is
# one, 0 when there is none.
set -u
src=${1:?usage: layers.sh SOURCE_DIR}
cd "$src" || exit 2
for dir in guest devices host machine records text; do
    [ -d "$dir" ] || { echo "layers.sh: no $dir/ under $src" >&2; exit 2; }
done

upper='guest|host|files|midi|devices|config|driver|boot|programs|tools'

# Sets rule to the rule an include breaks, or to nothing. $1 the file, $2 '"' or '<', $3 the
# header.
broken() {
    local file=$1 quote=$2 header=$3
    rule=
    if [ "$quote" = '"' ] && [[ $header == *..* ]]; then
        rule="a quoted include names its header from the source root"
        return
    fi
    case $file in
        guest/*)
            if [ "$quote" = '"' ]; then
                if [[ $header == host/* ]]; then
                    rule="guest code includes no host code: the machine is its only way out"
                elif ! [[ $header =~ ^(guest|machine|records)/ ]]; then
                    rule="guest code includes only guest/, machine/ and records/"
                fi
            elif [[ $header =~ ^(toml\+\+/|fluidsynth\.h$|fluidsynth/|adplug/|sndfile\.h) ]]; then
                rule="guest code includes no host-only library"
            fi
            ;;
        devices/*)
            [ "$quote" = '"' ] || return
            if [[ $header =~ ^(machine|host)/ ]]; then
                rule="devices do not include the machine or its host side"
            elif [[ $header =~ ^records/(records|services)\.h$ ]]; then
                rule="devices include records/codes.h, not the records that bring the machine"
            fi
            ;;
        machine/*)
            [ "$quote" = '"' ] || return
            [[ $header =~ ^($upper)/ ]] && rule="the machine includes nothing of the layers above it"
            ;;
        host/*)
            [ "$quote" = '"' ] || return
            [[ $header =~ ^(host|machine|text)/ ]] ||
                rule="the machine's host side includes only host/, machine/ and text/"
            ;;
        records/*)
            [ "$quote" = '"' ] || return
            [[ $header =~ ^(records/|machine/far_ptr\.h$|machine/memory\.h$) ]] ||
                rule="records include only machine/far_ptr.h, machine/memory.h and records/"
            ;;
        text/*)
            [ "$quote" = '"' ] || return
            [[ $header == text/* ]] || rule="text includes only text/"
            ;;
    esac
}

status=0
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'
while IFS= read -r hit; do
    file=${hit%%:*} rest=${hit#*:}
    n=${rest%%:*} line=${rest#*:}
    [[ $line =~ $include_re ]] || continue
    broken "$file" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    [ -n "$rule" ] || continue
    echo "$file:$n: ${line#"${line%%[![:space:]]*}"}: $rule"
    status=1
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
              "$include_re" guest devices host machine records text | LC_ALL=C sort -t: -k1,1 -k2,2n)

# The folders of the kit's own code that are there (a copy may hold only some).
kit=()
for dir in guest devices host machine records text files midi config driver boot programs tools; do
    [ -d "$dir" ] && kit+=("$dir")
done
while IFS= read -r hit; do
    file=${hit%%:*} rest=${hit#*:}
    n=${rest%%:*} line=${rest#*:}
    [ "$file" = host/environment.cpp ] && continue
    echo "$file:$n: ${line#"${line%%[![:space:]]*}"}: the environment is read in host/environment.cpp only"
    status=1
done < <(grep -rnwE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
              'getenv|secure_getenv|environ' "${kit[@]}" | LC_ALL=C sort -t: -k1,1 -k2,2n)
exit $status
