#!/usr/bin/env bash
# tuneplay on the real clock into a capture device: for each song, the host CPU it uses and the
# lateness of every message it sends.
#
#   bench/tuneplay_realtime.sh [-t SECONDS] [-b] [SONG.mid ...]
#
#   -t SECONDS  play each song for SECONDS of machine time, then stop it with ESC (default 30)
#   -b          keep every core busy meanwhile: stress-ng --cpu $(nproc) when it is installed
#               (Debian package stress-ng), else one busy shell loop per core
#   SONG        default: careless_perc_redfarn, busy_schedule and tttheme2 of the openmsx set
#   BUILD=dir   the build folder (default build); KEEP=1 keeps the work folder
#
# Lateness is the time a message reached the device (the capture log's time, which on the real
# clock is host time since the device's open) minus its ideal time, both counted from the first
# message (its lateness is 0 by definition), in two ways:
#   tempo map  the ideal time from the file's tempo map (what a listener expects);
#   timer      the ideal time on the song timer's own whole-number schedule: tick n at n / rate
#              seconds after each tempo change (rate = 1000000 / (tempo / division), truncated).
#              Lateness against it shows what the clock loses; the difference between the two is
#              what the whole-number rate costs.
# Drift is the median lateness over the last second of messages minus that over the first
# second. Events of one tick share their ideal time, so the n-th message sent is compared with
# the n-th channel event of the file in tick order. Negative lateness means early.
# CPU is the user + system time of the tuneplay process (bash's time) over its elapsed time.
set -u
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PLAYER="$BUILD/tuneplay"
seconds=30
busy=false
while getopts "t:b" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) busy=true ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
openmsx=/usr/share/games/openttd/baseset/openmsx
if [ $# -eq 0 ]; then
  set -- "$openmsx/careless_perc_redfarn.mid" "$openmsx/busy_schedule.mid" "$openmsx/tttheme2.mid"
fi
[ -x "$PLAYER" ] || { echo "no $PLAYER: build first (make build)"; exit 1; }

work=$(mktemp -d)
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null; done
  load_pids=()
}
trap 'stop_load; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

cat >"$work/driver.toml" <<TOML
[[device]]
class = "midi"
product = "Benchmark Capture"
timer_ticks = 0
backend = "capture"
capture = "$work/capture.log"
TOML

cores=$(nproc)
load="quiet (other work on the host is not stopped)"
if $busy; then
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$cores" --quiet >/dev/null 2>&1 &
    load_pids+=($!)
    load="every core busy: stress-ng --cpu $cores"
  else
    for ((i = 0; i < cores; i++)); do
      bash -c 'while :; do :; done' &
      load_pids+=($!)
    done
    load="every core busy: $cores shell loops"
  fi
  sleep 1
fi
echo "tuneplay real clock, capture device, $seconds s per song, $load"
echo "host: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Median of the numbers on standard input (nothing for none).
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# Minimum, median, p99 and maximum of a column of the lateness table, in ms.
stats() {
  awk -v c="$1" '{ print $c }' "$work/late.txt" | sort -g | awk '
    { v[NR] = $1 }
    function q(f,   i) { i = int(f * (NR - 1) + 0.5) + 1; return v[i] }
    END { printf "min %7.1f  median %7.1f  p99 %7.1f  max %7.1f", v[1], q(0.5), q(0.99), v[NR] }'
}

drift() {
  local first last
  first=$(awk -v c="$1" 'NR == 1 { t = $1 } $1 - t <= 1 { print $c }' "$work/late.txt" | median)
  last=$(awk -v c="$1" -v end="$last_ideal" '$1 >= end - 1 { print $c }' "$work/late.txt" | median)
  awk -v a="$first" -v b="$last" 'BEGIN { printf "%+.1f", b - a }'
}

for song in "$@"; do
  name=$(basename "$song" .mid)
  [ -r "$song" ] || { echo "$name: cannot read $song"; continue; }
  rm -f "$work/capture.log"
  TIMEFORMAT='%U %S %R'
  { time env -u SKQ_CLOCK -u SKQ_OUTPUT SKQ_DRIVER_CONFIG="$work/driver.toml" \
      SKQ_KEYS="$seconds:esc" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
      "$PLAYER" "$song" >"$work/out.txt" 2>"$work/err.txt" </dev/null; } 2>"$work/time.txt"
  status=$?
  read -r user_s sys_s real_s <"$work/time.txt"
  if [ "$status" != 0 ] && [ "$status" != 255 ]; then
    echo "$name: tuneplay ended with $status: $(head -1 "$work/err.txt")"; continue
  fi

  od -An -v -tu1 "$song" | awk -f bench/smf_events.awk | sort -s -k2,2n |
    awk -f bench/ideal_times.awk >"$work/ideal.txt"

  # Times of the whole channel messages the device received (running status and messages split
  # over calls reassembled; real-time bytes passed over).
  awk -F'\t' '
    { n = split($2, bytes, " ")
      for (i = 1; i <= n; i++) {
        v = 0; h = bytes[i]
        for (k = 1; k <= 2; k++) v = v * 16 + index("0123456789abcdef", substr(h, k, 1)) - 1
        if (v >= 248) continue
        if (v >= 128) { running = v < 240 ? v : 0; need = (int(v / 16) == 12 || int(v / 16) == 13) ? 1 : 2
                        have = 0; start = $1; open = v < 240; continue }
        if (!open) { if (!running) continue; have = 0; start = $1; open = 1 }
        if (++have == need) { print start; open = 0 }
      } }' "$work/capture.log" >"$work/actual.txt"

  sent=$(wc -l <"$work/actual.txt")
  # After ESC the all-notes-off burst of 16 messages is no song event.
  [ "$status" = 255 ] && sent=$((sent - 16))
  [ "$sent" -gt 0 ] || { echo "$name: no messages were sent"; continue; }

  # "ideal_map late_map_ms late_timer_ms" per message.
  head -n "$sent" "$work/actual.txt" | paste -d' ' - "$work/ideal.txt" | head -n "$sent" |
    awk 'NF == 3 { if (NR == 1) { a0 = $1 - $2; b0 = $1 - $3 }
                   printf "%.6f %.3f %.3f\n", $2, ($1 - $2 - a0) * 1000, ($1 - $3 - b0) * 1000 }' \
    >"$work/late.txt"
  last_ideal=$(tail -1 "$work/late.txt" | cut -d' ' -f1)

  echo "$name: $(wc -l <"$work/late.txt") messages over $(printf '%.1f' "$last_ideal") s"
  awk -v u="$user_s" -v s="$sys_s" -v r="$real_s" 'BEGIN {
    printf "  CPU        %.3f s user + %.3f s system over %.3f s = %.2f%% of one core\n",
           u, s, r, (r > 0 ? 100 * (u + s) / r : 0) }'
  echo "  tempo map  lateness ms: $(stats 2)  drift $(drift 2) ms"
  echo "  timer      lateness ms: $(stats 3)  drift $(drift 3) ms"
  [ -n "${KEEP:-}" ] && cp "$work/late.txt" "$work/late-$name.txt"
done
