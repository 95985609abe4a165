#!/usr/bin/env bash
# tuneplay on the real clock: the host CPU it uses while playing a song into a capture device,
# and the lateness of each message against its ideal time on the song timer's schedule.
#
#   bench/tuneplay_realtime.sh [SONG.mid] [SECONDS]
#
# SONG defaults to a song of the openttd-openmsx set; the song is stopped with ESC after SECONDS
# (default 30) of machine time. BUILD names the build folder (default build). The ideal time of
# the event at tick n is t0 + n / rate, the rate being the song timer's calls per second that
# the tempo in force gives (1000000 / (tempo / division), held to 1 .. 32767), with the reference
# moved at every tempo change; t0 is the time of the first message. Events of one tick share
# their ideal time, so the n-th message sent is compared with the n-th event of the file in tick
# order. Lateness below 0 means early (a timer divisor that runs a little fast).
set -u
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SONG=${1:-/usr/share/games/openttd/baseset/openmsx/busy_schedule.mid}
SECONDS_TO_PLAY=${2:-30}
PLAYER="$BUILD/tuneplay"

[ -x "$PLAYER" ] || { echo "no $PLAYER: build first (make build)"; exit 1; }
[ -r "$SONG" ] || { echo "cannot read $SONG"; exit 1; }

work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
cat >"$work/driver.toml" <<EOF
[[device]]
class = "midi"
product = "Benchmark Capture"
timer_ticks = 0
backend = "capture"
capture = "$work/capture.log"
EOF

# Play. bash's time keyword gives user and system CPU seconds and the elapsed time.
TIMEFORMAT='%U %S %R'
{ time env -u SKQ_CLOCK SKQ_DRIVER_CONFIG="$work/driver.toml" SKQ_KEYS="$SECONDS_TO_PLAY:esc" \
    XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
    "$PLAYER" "$SONG" >"$work/out.txt" 2>"$work/err.txt" </dev/null; } 2>"$work/time.txt"
status=$?
read -r user_s sys_s real_s <"$work/time.txt"
if [ "$status" != 0 ] && [ "$status" != 255 ]; then
  echo "tuneplay ended with $status:"; cat "$work/out.txt" "$work/err.txt"; exit 1
fi

# The file's channel events as "E tick" and its tempo changes as "T tick us", in tick order.
od -An -v -tu1 "$SONG" | awk '
  { for (i = 1; i <= NF; i++) b[n++] = $i }
  function be(at, len,   v, k) { v = 0; for (k = 0; k < len; k++) v = v * 256 + b[at + k]; return v }
  function vlq(   v, c) { v = 0; do { c = b[p++]; v = v * 128 + c % 128 } while (c >= 128 && p < end); return v }
  END {
    division = be(12, 2); tracks = be(10, 2); pos = 8 + be(4, 4)
    print "D 0", division
    for (t = 0; t < tracks && pos + 8 <= n; t++) {
      end = pos + 8 + be(pos + 4, 4); if (end > n) end = n
      p = pos + 8; tick = 0; running = 0
      while (p < end) {
        tick += vlq(); if (p >= end) break
        s = b[p]
        if (s >= 128) p++; else s = running
        if (s == 255) {
          type = b[p++]; len = vlq()
          if (type == 47) break
          if (type == 81) print "T", tick, be(p, 3)
          p += len; continue
        }
        if (s == 240 || s == 247) { len = vlq(); p += len; continue }
        if (s < 128) break
        running = s
        hi = int(s / 16); p += (hi == 12 || hi == 13) ? 1 : 2
        if (p <= end) print "E", tick
      }
      pos = pos + 8 + be(pos + 4, 4)
    }
  }' | sort -s -k2,2n >"$work/events.txt"

# Ideal times of the events, in order.
awk '
  function rate_of(us,   q, r) { q = int(us / division); r = q > 0 ? int(1000000 / q) : 32767
                                 if (r < 1) r = 1; if (r > 32767) r = 32767; return r }
  $1 == "D" { division = $3; if (division < 1) division = 1; rate = rate_of(500000); next }
  $1 == "T" { ref_time += ($2 - ref_tick) / rate; ref_tick = $2; rate = rate_of($3); next }
  $1 == "E" { printf "%.6f\n", ref_time + ($2 - ref_tick) / rate }
' "$work/events.txt" >"$work/ideal.txt"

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
[ "$sent" -gt 0 ] || { echo "no messages were sent"; exit 1; }

head -n "$sent" "$work/actual.txt" | paste - "$work/ideal.txt" | head -n "$sent" |
  awk -F'\t' 'NR == 1 { t0 = $1 - $2 } NF == 2 && $2 != "" { printf "%.6f\n", ($1 - $2 - t0) * 1000 }' \
  >"$work/lateness_ms.txt"

echo "tuneplay real-clock benchmark: $(basename "$SONG"), ${SECONDS_TO_PLAY} s of machine time"
awk -v u="$user_s" -v s="$sys_s" -v r="$real_s" 'BEGIN {
  printf "  host CPU: %.3f s user + %.3f s system over %.3f s elapsed = %.2f%% of one core\n",
         u, s, r, (r > 0 ? 100 * (u + s) / r : 0) }'
sort -n "$work/lateness_ms.txt" | awk '
  { v[NR] = $1; sum += $1 }
  function q(f,   i) { i = int(f * (NR - 1)) + 1; return v[i] }
  END {
    if (NR == 0) { print "  no messages to compare"; exit }
    printf "  messages compared: %d\n", NR
    printf "  lateness (ms): min %.3f  median %.3f  mean %.3f  p95 %.3f  p99 %.3f  max %.3f\n",
           v[1], q(0.5), sum / NR, q(0.95), q(0.99), v[NR]
  }'
if [ -n "${LATENESS_OUT:-}" ]; then
  cp "$work/lateness_ms.txt" "$LATENESS_OUT"
  echo "  per-message lateness written to $LATENESS_OUT"
fi
