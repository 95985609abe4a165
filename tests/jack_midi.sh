#!/usr/bin/env bash
# tuneplay through a JACK MIDI device, against a JACK server of the test's own (the dummy
# backend, its own server name, in a temporary folder, stopped by its pid).
#
#   jack_midi.sh quiet|busy|faults BUILD_DIR JACK_STAMP [SONG.mid ...]
#
# quiet, busy: each song is played on the real clock through a jack device connected to
# jack_stamp (which writes each event with its absolute frame and that frame's time), and on the
# virtual clock into a capture device (whose log has machine times): the same messages in the
# same order, every message at its scheduled time minus one constant within 44 frames (1 ms), no
# drift. busy keeps every core busy meanwhile. A table line per song: messages, the error
# p50/p99/max (after the constant) and drift (median error over the last second minus that over
# the first) of the frames and of the frames' times, and what the server's log says of its
# cycles. KEEP=1 keeps the work folder with each song's errors.
# faults: no server; a `connect` port that does not exist; the server stopped mid-song.
set -u
export LC_ALL=C
mode=$1 build=$2 stamp=$3
shift 3
command -v jackd >/dev/null || { echo "jackd is not installed (Debian package jackd2)"; exit 77; }
player="$build/tuneplay"
openmsx=/usr/share/games/openttd/baseset/openmsx
if [ $# -eq 0 ]; then
  case $mode in
    quiet) set -- "$openmsx/careless_perc_redfarn.mid" "$openmsx/busy_schedule.mid" "$openmsx/tttheme2.mid" ;;
    busy) set -- "$openmsx/busy_schedule.mid" ;;
    *) set -- "$openmsx/busy_schedule.mid" ;;
  esac
fi
[ -r "$1" ] || { echo "no song $1 (Debian package openttd-openmsx)"; exit 77; }

work=$(mktemp -d)
. "$(dirname "$0")/jack_server.sh"
stamp_pid=""
load_pids=()
cleanup() {
  local pid
  for pid in "${load_pids[@]}" $stamp_pid $jackd_pid; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}" $stamp_pid $jackd_pid; do wait "$pid" 2>/dev/null; done
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_stamp() {  # start_stamp OUT
  rm -f "$work/ready"
  "$stamp" stamp "$work/ready" >"$1" 2>"$work/stamp.err" &
  stamp_pid=$!
  for _ in $(seq 100); do [ -e "$work/ready" ] && return 0; sleep 0.05; done
  fail "jack_stamp did not start: $(cat "$work/stamp.err")"
}
stop_stamp() { kill "$stamp_pid"; wait "$stamp_pid"; stamp_pid=""; }

device() {  # device CONNECT...: a jack device file connected to the ports given
  local list="" p
  for p in "$@"; do list="$list${list:+, }\"$p\""; done
  cat >"$work/jack.toml" <<TOML
[[device]]
class = "midi"
product = "Test JACK Out"
timer_ticks = 0
backend = "jack"
connect = [$list]
TOML
}
cat >"$work/capture.toml" <<TOML
[[device]]
class = "midi"
product = "Test Capture"
timer_ticks = 0
backend = "capture"
capture = "$work/schedule.log"
TOML
play() {  # play CLOCK CONFIG SONG [KEYS]: tuneplay, its output in out.txt and err.txt
  env -u SKQ_OUTPUT SKQ_CLOCK="$1" SKQ_DRIVER_CONFIG="$2" SKQ_KEYS="${4:-}" \
    XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" SKQ_LOCK_DIR="$work/locks" \
    "$player" "$3" >"$work/out.txt" 2>"$work/err.txt" </dev/null
}

# Whole channel and system exclusive messages of a log of "time<TAB>hex bytes" lines, one a
# line "time key" (key: its bytes in decimal joined by "-"), running status resolved, real-time
# bytes passed over, the first $2 passed over; the time from column $3 (default 1).
messages() {
  awk -F'\t' -v skip="$2" -v col="${3:-1}" '
    function emit() { if (++count > skip) print t, key }
    { t = $col; n = split($2, bytes, " ")
      for (i = 1; i <= n; i++) {
        h = bytes[i]
        v = (index("0123456789abcdef", substr(h, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr(h, 2, 1)) - 1
        if (v >= 248) continue
        if (sysex) { key = key "-" v; if (v == 247) { sysex = 0; emit() } continue }
        if (v == 240) { sysex = 1; key = v; running = 0; open = 0; continue }
        if (v >= 128) { running = v < 240 ? v : 0; open = v < 240; key = v; have = 0
                        need = (int(v / 16) == 12 || int(v / 16) == 13) ? 1 : 2; continue }
        if (!open) { if (!running) continue; open = 1; key = running; have = 0 }
        key = key "-" v
        if (++have == need) { open = 0; emit() }
      } }' "$1"
}

if [ "$mode" = faults ]; then
  song=$1
  device "stamp:in"
  # No server: one line naming it, and the exit of a device that does not open.
  play real "$work/jack.toml" "$song" "2:esc"
  status=$?
  [ "$status" != 0 ] || fail "no server: tuneplay ended with 0"
  grep -q "server \"$JACK_DEFAULT_SERVER\": no server running" "$work/err.txt" ||
    fail "no server: no line naming it: $(cat "$work/err.txt")"
  [ "$(grep -c "jack" "$work/err.txt")" = 1 ] || fail "no server: not one line: $(cat "$work/err.txt")"
  echo "no server: exit $status, $(grep jack "$work/err.txt")"

  start_server 44100 256
  # The virtual clock: refused with one line.
  play virtual "$work/jack.toml" "$song" "2:esc"
  status=$?
  [ "$status" != 0 ] && grep -q "real clock only" "$work/err.txt" ||
    fail "virtual clock: exit $status: $(cat "$work/err.txt")"

  # A port that is not there: one line, the device plays unconnected to it (and to the other).
  start_stamp "$work/stamped.log"
  device "nobody:in" "stamp:in"
  play real "$work/jack.toml" "$song" "3:esc"
  status=$?
  stop_stamp
  # ESC ends the song with 255.
  [ "$status" = 255 ] || fail "missing port: tuneplay ended with $status: $(cat "$work/err.txt")"
  [ "$(grep -c "cannot connect to nobody:in: no such port" "$work/err.txt")" = 1 ] ||
    fail "missing port: no one line: $(cat "$work/err.txt")"
  [ "$(messages "$work/stamped.log" 64 | wc -l)" -gt 10 ] || fail "missing port: nothing reached stamp:in"
  echo "missing port: $(grep nobody "$work/err.txt")"

  # The server stopped mid-song: one line, the song goes on unheard at its speed; SIGTERM obeyed.
  device "stamp:in"
  start=$(date +%s.%N)
  play real "$work/jack.toml" "$song" "6:esc" &
  player_pid=$!
  sleep 2
  stop_server
  wait "$player_pid"
  status=$?
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  [ "$(grep -c "stopped" "$work/err.txt")" = 1 ] || fail "server stopped: not one line: $(cat "$work/err.txt")"
  awk -v t="$took" 'BEGIN { exit !(t >= 5.5 && t < 9) }' || fail "server stopped: played ${took}s of 6"
  [ "$status" = 255 ] || fail "server stopped: tuneplay ended with $status"
  echo "server stopped: exit $status after ${took}s: $(grep stopped "$work/err.txt")"

  start_server 44100 256
  play real "$work/jack.toml" "$song" "" &
  player_pid=$!
  sleep 2
  stop_server
  sleep 1
  kill -TERM "$player_pid"
  for _ in $(seq 50); do kill -0 "$player_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$player_pid" 2>/dev/null && { kill -KILL "$player_pid"; fail "SIGTERM after the server stopped: still running"; }
  wait "$player_pid"
  echo "SIGTERM after the server stopped: ended with $?"
  echo "PASS"
  exit 0
fi

start_server 44100 256
if [ "$mode" = busy ]; then
  for ((i = 0; i < $(nproc); i++)); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
fi
device "stamp:in"
rate=44100
ok=true
# Each message's error in frames, about one constant (the median), p50/p99/max of its size and
# the drift: (1) its frame against its scheduled frame; (2) its frame's time by the server's
# mapping of frames to time in its period, against its scheduled time (in frames): what the
# device controls. The dummy backend's clock starts again from the time it woke at when it woke
# later than a period (a late cycle, said in its log), so that its frames then stand for later
# times: (1) moves by that step, (2) does not. Cycles the server did not wait for, where a client
# was not finished in time, and those restarts are counted from the server's log.
printf "%-22s %8s  %-33s  %-33s  %s\n" "" "" "frames against the schedule" "the frames' times" "server"
printf "%-22s %8s  %7s %7s %8s %8s  %7s %7s %8s %8s  %s\n" song messages p50 p99 max drift \
  p50 p99 max drift "late cycles, restarts ($mode)"
# "p50 p99 max drift" of a file of "song_s error_frames" lines, the errors less their median
# (kept as OUT).
summary() {  # summary IN OUT
  local centre last first_m last_m
  centre=$(cut -d' ' -f2 "$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  awk -v c="$centre" '{ printf "%s %.1f\n", $1, $2 - c }' "$1" >"$2"
  last=$(tail -1 "$2" | cut -d' ' -f1)
  med() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
  first_m=$(awk 'NR == 1 { t = $1 } $1 - t <= 1 { print $2 }' "$2" | med)
  last_m=$(awk -v e="$last" '$1 >= e - 1 { print $2 }' "$2" | med)
  awk '{ print ($2 < 0 ? -$2 : $2) }' "$2" | sort -g | awk -v d="$(awk -v a="$first_m" -v b="$last_m" 'BEGIN { print b - a }')" '
    { v[NR] = $1 }
    function q(f,   i) { i = int(f * (NR - 1) + 0.5) + 1; return v[i] }
    END { printf "%7.1f %7.1f %8.1f %+8.1f", q(0.5), q(0.99), v[NR], d }'
}
server_counts() { echo "$(grep -c "was not finished" "$work/jackd.log") $(grep -c "Process XRun" "$work/jackd.log")"; }
for song in "$@"; do
  name=$(basename "$song" .mid)
  rm -f "$work/schedule.log"
  play virtual "$work/capture.toml" "$song"
  messages "$work/schedule.log" 0 >"$work/schedule.txt"
  read -r late_before restarts_before < <(server_counts)
  start_stamp "$work/stamped.log"
  play real "$work/jack.toml" "$song"
  status=$?
  stop_stamp
  read -r late_after restarts_after < <(server_counts)
  [ "$status" = 0 ] || { echo "$name: tuneplay ended with $status: $(head -3 "$work/err.txt")"; ok=false; continue; }
  # The device's reset at open: 4 messages on each of 16 channels.
  messages "$work/stamped.log" 64 | head -n "$(wc -l <"$work/schedule.txt")" >"$work/stamped.txt"
  messages "$work/stamped.log" 64 3 | head -n "$(wc -l <"$work/schedule.txt")" >"$work/stamped_usecs.txt"
  if ! cmp -s <(cut -d' ' -f2 "$work/schedule.txt") <(cut -d' ' -f2 "$work/stamped.txt"); then
    echo "$name: not the same messages in the same order:"
    diff <(cut -d' ' -f2 "$work/schedule.txt") <(cut -d' ' -f2 "$work/stamped.txt") | head -5
    ok=false
  fi
  # "song_s error_frames", the n-th message of given bytes matched with the n-th of the same bytes.
  numbered() { awk '{ n = ++seen[$2]; print $2 "#" n, $1 }' "$1" | sort -k1,1; }
  join <(numbered "$work/schedule.txt") <(numbered "$work/stamped.txt") |
    awk -v r="$rate" '{ print $2, $3 - $2 * r }' | sort -g >"$work/raw.txt"
  join <(numbered "$work/schedule.txt") <(numbered "$work/stamped_usecs.txt") |
    awk -v r="$rate" '{ printf "%s %.1f\n", $2, ($3 / 1e6 - $2) * r }' | sort -g >"$work/raw_usecs.txt"
  frames=$(summary "$work/raw.txt" "$work/err_frames.txt")
  times=$(summary "$work/raw_usecs.txt" "$work/err_times.txt")
  [ -n "${KEEP:-}" ] && cp "$work/err_frames.txt" "$work/err_frames-$name.txt" &&
    cp "$work/err_times.txt" "$work/err_times-$name.txt"
  printf "%-22s %8d  %s  %s  %d, %d\n" "$name" "$(wc -l <"$work/raw.txt")" "$frames" "$times" \
    $((late_after - late_before)) $((restarts_after - restarts_before))
  # The device is judged by the frames' times: every message within 44 frames (1 ms), no drift.
  read -r _ _ max drift <<<"$times"
  awk -v m="$max" -v d="$drift" 'BEGIN { exit !(m <= 44 && d <= 44 && d >= -44) }' ||
    { echo "$name: a message off its time by more than 44 frames (1 ms), or drift"; ok=false
      sort -k2,2g "$work/err_times.txt" | sed -n '1,3p;$p'; }
done
$ok && echo PASS || exit 1
