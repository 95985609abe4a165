# Reads a Standard MIDI File as the decimal bytes that `od -An -v -tu1` prints and writes its
# timing, for the benchmarks: "D 0 division", then every tempo change as "T tick us" and every
# channel event as "E tick key" (key: its bytes in decimal joined by "-"), track by track (sort them by tick with sort -s -k2,2n).
{ for (i = 1; i <= NF; i++) b[n++] = $i }
function be(at, len,   v, k) { v = 0; for (k = 0; k < len; k++) v = v * 256 + b[at + k]; return v }
function vlq(   v, c) { v = 0; do { c = b[p++]; v = v * 128 + c % 128 } while (c >= 128 && p < end); return v }
END {
  division = be(12, 2); tracks = be(10, 2); pos = 8 + be(4, 4)
  if (tracks > 32) tracks = 32  # the player plays the first 32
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
      hi = int(s / 16); len = (hi == 12 || hi == 13) ? 1 : 2
      key = s "-" b[p]; if (len == 2) key = key "-" b[p + 1]
      p += len
      if (p <= end) print "E", tick, key
    }
    pos = pos + 8 + be(pos + 4, 4)
  }
}
