#!/usr/bin/env bash
# tuneplay on the real clock into a port device, timed from outside: for each song, how late
# every message reaches the port, and the host CPU the player uses.
#
#   bench/tuneplay_realtime.sh [-t SECONDS] [-b] [-c CORE] [SONG.mid ...]
#
#   -t SECONDS  play each song for SECONDS of machine time, then stop it with ESC (default: the
#               whole song)
#   -b          keep every core but the reader's busy meanwhile: stress-ng when it is installed
#               (Debian package stress-ng), else one busy shell loop per core
#   -c CORE     the core of the reader (default: the last); tuneplay runs on the others
#   SONG        default: careless_perc_redfarn, busy_schedule and tttheme2 of the openmsx set
#   BUILD=dir   the build folder (default build); KEEP=1 keeps the work folder
#
# The port is a FIFO. bench/port_reader reads it at real-time priority (SCHED_FIFO 50, through
# chrt) on a core of its own and stamps every read with CLOCK_MONOTONIC; it is in place before
# tuneplay starts, and tuneplay runs at normal priority on the other cores. A message's time is that of the read that brought its last byte.
# The 64 messages of the port's reset at open are passed over, and so are real-time bytes
# (active sensing); running status is resolved.
#
# Each message is matched by its content with the same message of two references: the n-th
# message of given bytes with the n-th of the same bytes in each.
#   schedule   the song played on the virtual clock into a capture device, whose log has machine
#              time: when the machine means to send each message (the song timer's whole-number
#              rate, the ticks as the main loop sees them). Lateness against it is what the real
#              clock, the host and the port add.
#   tempo map  the file's own timing, tick length = tempo / division exactly: what a listener
#              expects. Lateness against it adds the error of the whole-number rate.
# Both are lined up with what was received by one offset: the smallest difference between a
# message's time and its schedule (so the earliest message against the schedule is 0 late); the
# tempo map is lined up with the schedule at the first message. Drift is the median lateness
# over the last second minus that over the first. The five latest messages are listed with their
# time in the song.
# CPU is the user + system time of the tuneplay process (bash's time) over its elapsed time.
set -u
export LC_ALL=C  # join and sort agree on the order
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PLAYER="$BUILD/tuneplay"
READER="$BUILD/bench/port_reader"
seconds=""
busy=false
cores=$(nproc)
reader_core=$((cores - 1))
while getopts "t:bc:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) busy=true ;;
    c) reader_core=$OPTARG ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
openmsx=/usr/share/games/openttd/baseset/openmsx
if [ $# -eq 0 ]; then
  set -- "$openmsx/careless_perc_redfarn.mid" "$openmsx/busy_schedule.mid" "$openmsx/tttheme2.mid"
fi
for need in "$PLAYER" "$READER"; do
  [ -x "$need" ] || { echo "no $need: build first (make build)"; exit 1; }
done
for tool in chrt taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (util-linux)"; exit 1; }
done
player_cores=$(seq -s, 0 $((cores - 1)) | tr ',' '\n' | grep -vx "$reader_core" | paste -sd,)

work=$(mktemp -d)
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null; done
  load_pids=()
}
trap 'stop_load; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

mkfifo "$work/port"
cat >"$work/port.toml" <<TOML
[[device]]
class = "midi"
product = "Benchmark Port"
timer_ticks = 0
backend = "port"
port = "$work/port"
TOML
cat >"$work/capture.toml" <<TOML
[[device]]
class = "midi"
product = "Benchmark Capture"
timer_ticks = 0
backend = "capture"
capture = "$work/schedule.log"
TOML

if $busy; then
  if command -v stress-ng >/dev/null; then
    taskset -c "$player_cores" stress-ng --cpu $((cores - 1)) --quiet >/dev/null 2>&1 &
    load_pids+=($!)
  else
    for ((i = 0; i < cores - 1; i++)); do
      taskset -c "$player_cores" bash -c 'while :; do :; done' &
      load_pids+=($!)
    done
  fi
  sleep 1
fi
# Runnable threads over the whole host (the first number of /proc/loadavg's fourth field counts
# this script's own).
busy_now() { awk '{ split($4, r, "/"); print r[1] - 1 }' /proc/loadavg; }
echo "tuneplay real clock into a FIFO port, ${seconds:-whole} ${seconds:+s of each }song;" \
     "reader on core $reader_core at SCHED_FIFO 50, tuneplay on cores $player_cores"
echo "host: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
     "$(busy_now) other threads runnable now$($busy && echo ', every other core kept busy')"

keys=${seconds:+$seconds:esc}
play() {  # play CONFIG SONG: tuneplay on the given device file, its time in $work/time.txt
  TIMEFORMAT='%U %S %R'
  { time env -u SKQ_OUTPUT SKQ_DRIVER_CONFIG="$1" SKQ_KEYS="$keys" \
      XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
      taskset -c "$player_cores" "$PLAYER" "$2" >"$work/out.txt" 2>"$work/err.txt" </dev/null
  } 2>"$work/time.txt"
}

# Whole channel messages of a capture-format log ("seconds<TAB>hex bytes" a line), one line
# each, "seconds key" (the key its bytes in decimal joined by "-"), the first $2 passed over.
messages() {
  awk -F'\t' -v skip="$2" '
    { n = split($2, bytes, " ")
      for (i = 1; i <= n; i++) {
        h = bytes[i]
        v = (index("0123456789abcdef", substr(h, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr(h, 2, 1)) - 1
        if (v >= 248) continue
        if (v >= 128) { running = v < 240 ? v : 0; open = v < 240; key = v; have = 0
                        need = (int(v / 16) == 12 || int(v / 16) == 13) ? 1 : 2; continue }
        if (!open) { if (!running) continue; open = 1; key = running; have = 0 }
        key = key "-" v
        if (++have == need) { open = 0; if (++count > skip) print $1, key }
      } }' "$1"
}

# Numbers each key's occurrences: "key#n rest...".
number() { awk '{ n = ++seen[$2]; printf "%s#%d", $2, n; for (i = 1; i <= NF; i++) if (i != 2) printf " %s", $i; print "" }'; }

# Minimum, median, p99 and maximum of column $1 of late.txt, in ms.
stats() {
  awk -v c="$1" '{ print $c }' "$work/late.txt" | sort -g | awk '
    { v[NR] = $1 }
    function q(f,   i) { i = int(f * (NR - 1) + 0.5) + 1; return v[i] }
    END { printf "min %6.2f  p50 %6.2f  p99 %6.2f  max %6.2f", v[1], q(0.5), q(0.99), v[NR] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
drift() {
  local first last
  first=$(awk -v c="$1" 'NR == 1 { t = $1 } $1 - t <= 1 { print $c }' "$work/late.txt" | median)
  last=$(awk -v c="$1" -v end="$last_time" '$1 >= end - 1 { print $c }' "$work/late.txt" | median)
  awk -v a="$first" -v b="$last" 'BEGIN { printf "%+.2f", b - a }'
}

: >"$work/all.txt"
for song in "$@"; do
  name=$(basename "$song" .mid)
  [ -r "$song" ] || { echo "$name: cannot read $song"; continue; }

  # The schedule: the same song on the virtual clock.
  rm -f "$work/schedule.log"
  SKQ_CLOCK=virtual play "$work/capture.toml" "$song"
  status=$?
  if [ "$status" != 0 ] && [ "$status" != 255 ]; then
    echo "$name: tuneplay on the virtual clock ended with $status: $(head -1 "$work/err.txt")"
    continue
  fi
  messages "$work/schedule.log" 0 | number | sort -k1,1 >"$work/schedule.txt"

  # The tempo map: "key#n map_seconds".
  od -An -v -tu1 "$song" | awk -f bench/smf_events.awk | sort -s -k2,2n |
    awk -f bench/ideal_times.awk | awk '{ print $1, $3 }' | number | sort -k1,1 >"$work/map.txt"

  # The real run, read from outside.
  rm -f "$work/received.log" "$work/ready"
  chrt -f 50 taskset -c "$reader_core" "$READER" "$work/port" "$work/ready" >"$work/received.log" &
  reader=$!
  while [ ! -e "$work/ready" ] && kill -0 "$reader" 2>/dev/null; do sleep 0.05; done
  SKQ_CLOCK=real play "$work/port.toml" "$song"
  status=$?
  kill -TERM "$reader"
  wait "$reader" || { echo "$name: the port reader failed"; continue; }
  read -r user_s sys_s real_s <"$work/time.txt"
  if [ "$status" != 0 ] && [ "$status" != 255 ]; then
    echo "$name: tuneplay ended with $status: $(head -1 "$work/err.txt")"; continue
  fi
  # Its reset at open: 4 messages on each of 16 channels.
  messages "$work/received.log" 64 | number | sort -k1,1 >"$work/received.txt"
  # After ESC, All Notes Off on every channel (and the port's own 32 messages) are no song's.

  # "schedule_s map_s received_s" per message matched in both references, in song order.
  join "$work/received.txt" "$work/schedule.txt" | join - "$work/map.txt" |
    awk '{ print $3, $4, $2 }' | sort -g >"$work/matched.txt"
  received=$(wc -l <"$work/received.txt")
  matched=$(wc -l <"$work/matched.txt")
  [ "$matched" -gt 0 ] || { echo "$name: no message matched"; continue; }
  # "song_s late_schedule_ms late_map_ms".
  awk 'NR == FNR { d = $3 - $1; if (FNR == 1 || d < off) off = d; next }
       FNR == 1 { first = $1 - $2 }
       { printf "%.6f %.3f %.3f\n", $1, ($3 - $1 - off) * 1000, ($3 - off - ($2 + first)) * 1000 }' \
    "$work/matched.txt" "$work/matched.txt" >"$work/late.txt"
  cat "$work/late.txt" >>"$work/all.txt"
  last_time=$(tail -1 "$work/late.txt" | cut -d' ' -f1)

  echo "$name: $matched of $received messages matched, over $(printf '%.1f' "$last_time") s"
  awk -v u="$user_s" -v s="$sys_s" -v r="$real_s" 'BEGIN {
    printf "  CPU        %.3f s user + %.3f s system over %.3f s = %.2f%% of one core\n",
           u, s, r, (r > 0 ? 100 * (u + s) / r : 0) }'
  echo "  schedule   lateness ms: $(stats 2)  drift $(drift 2) ms"
  echo "  tempo map  lateness ms: $(stats 3)  drift $(drift 3) ms"
  echo "  latest against the schedule (song s, ms): $(sort -k2,2gr "$work/late.txt" | head -5 |
    awk '{ printf "%s%.3f %.2f", (NR > 1 ? ", " : ""), $1, $2 }')"
  [ -n "${KEEP:-}" ] && cp "$work/late.txt" "$work/late-$name.txt"
done
if [ "$#" -gt 1 ] && [ -s "$work/all.txt" ]; then
  cp "$work/all.txt" "$work/late.txt"
  echo "all songs: $(wc -l <"$work/all.txt") messages"
  echo "  schedule   lateness ms: $(stats 2)"
  echo "  tempo map  lateness ms: $(stats 3)"
fi
