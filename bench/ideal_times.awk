# Reads the sorted output of smf_events.awk and writes, for every channel event in tick order,
# its ideal time in seconds twice, and its key when smf_events.awk gave one: "map timer [key]".
#   map:   from the file's tempo map, tick length = tempo / division exactly.
#   timer: on the song timer's own schedule. The player sets the timer to a whole number of
#          calls per second, rate = 1000000 / (tempo / division) with both divisions truncating,
#          held to 1 .. 32767, and the PC timer to the whole divisor 1193180 / rate (truncating),
#          so tick n after a tempo change falls n * divisor / 1193180 seconds after it.
# A file without a tempo event plays at 500000 us per quarter note.
function rate_of(us,   q, r) { q = int(us / division); r = q > 0 ? int(1000000 / q) : 32767
                               if (r < 1) r = 1; if (r > 32767) r = 32767; return r }
$1 == "D" { division = $3; if (division < 1) division = 1; us = 500000; rate = rate_of(us); next }
$1 == "T" { map_ref += ($2 - ref_tick) * us / division / 1e6
            timer_ref += ($2 - ref_tick) * int(1193180 / rate) / 1193180
            ref_tick = $2; us = $3; rate = rate_of(us); next }
$1 == "E" { printf "%.6f %.6f%s\n", map_ref + ($2 - ref_tick) * us / division / 1e6,
                                    timer_ref + ($2 - ref_tick) * int(1193180 / rate) / 1193180,
                                    (NF > 2 ? " " $3 : "") }
