#!/usr/bin/env python3
"""WAD lumps and small MIDI files for bench/fm_reference.sh.

  doom_lumps.py extract WAD LUMP OUT        copies one lump out of a WAD file
  doom_lumps.py pwad LUMP IN OUT.wad        a PWAD holding IN as the one lump LUMP
  doom_lumps.py probe KIND OUT.mid          a probe song (see probe_notes); prints its plan

A probe is a row of single notes, one a second, each held for HOLD_S (the pitch probe longer, so
that the lowest notes hold enough periods): the plan line names what each note varies so that
the analysis can read the renders back note by note.
"""
import struct
import sys

TICKS_PER_S = 140  # the probes' MIDI ticks: division 70 at 120 beats a minute
STEP_S = 1.0
HOLD_S = 0.35
PITCH_HOLD_S = 0.9


def read_wad(path):
    data = open(path, "rb").read()
    magic, count, at = struct.unpack_from("<4sii", data, 0)
    if magic not in (b"IWAD", b"PWAD"):
        raise SystemExit(f"{path}: not a WAD file")
    lumps = {}
    for i in range(count):
        pos, size, name = struct.unpack_from("<ii8s", data, at + 16 * i)
        lumps.setdefault(name.rstrip(b"\0").decode("ascii", "replace"), data[pos:pos + size])
    return lumps


def write_pwad(lump, payload, out):
    name = lump.encode("ascii")[:8].ljust(8, b"\0")
    directory = struct.pack("<ii8s", 12, len(payload), name)
    head = struct.pack("<4sii", b"PWAD", 1, 12 + len(payload))
    open(out, "wb").write(head + payload + directory)


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def smf(events, division=70, tempo_us=500000):
    """events: (tick, bytes) in order of time; one track of format 0."""
    track = bytearray(b"\0\xff\x51\x03" + tempo_us.to_bytes(3, "big"))
    now = 0
    for tick, msg in events:
        track += vlq(tick - now) + msg
        now = tick
    track += b"\0\xff\x2f\0"
    return (b"MThd" + struct.pack(">ihhh", 6, 0, 1, division) + b"MTrk" +
            struct.pack(">i", len(track)) + bytes(track))


# Probe songs: each a list of notes (program, key, velocity, volume, what it varies, and
# optionally a message sent 0.1 s before the note and one 0.1 s into it). The first note is at
# full level; each later one has its program and channel volume set 0.1 s before it.
def probe_notes(kind):
    full = [(19, 69, 127, 127, "full")]
    if kind == "pitch":  # every key of program 19 (church organ), full level
        return "key", [(19, k, 127, 127, k) for k in range(128)]
    if kind == "velocity":
        return "velocity", full + [(19, 69, v, 127, v) for v in range(127, 0, -1)]
    if kind == "volume":
        return "volume", full + [(19, 69, 127, v, v) for v in range(127, -1, -1)]
    if kind == "quiet":  # the quietest notes, each after full level
        return "vel/vol", [n for v, c in ((1, 127), (127, 1), (4, 127), (8, 127))
                           for n in (full[0], (19, 69, v, c, f"{v}/{c}"))]
    if kind == "changes":  # pitch bend before a note, a volume change during one
        return "change", full + [(19, 69, 127, 127, "bend+", (0xE0, 0x7F, 0x7F)),
                                 (19, 69, 127, 127, "bend-", (0xE0, 0x00, 0x00)),
                                 (19, 69, 127, 127, "bend0", (0xE0, 0x00, 0x40)),
                                 (19, 69, 127, 127, "vol32", None, (0xB0, 7, 32))]
    if kind == "pan":
        return "pan", full + [(19, 69, 127, 127, p, (0xB0, 10, p))
                              for p in list(range(0, 128, 8)) + [127] if p != 8]
    if kind == "additive":  # both operators sound: program 38 (synth bass 1)
        return "velocity", [(38, 45, v, 127, v) for v in (127, 96, 64, 32)]
    if kind == "levels":  # velocity and volume together
        return "vel/vol", full + [(19, 69, v, c, f"{v}/{c}") for v in (127, 96, 64, 32)
                                  for c in (127, 100, 64, 32)]
    raise SystemExit(f"unknown probe {kind}")


def probe(kind, out):
    varies, notes = probe_notes(kind)
    hold_s = PITCH_HOLD_S if kind == "pitch" else HOLD_S
    step, hold = round(STEP_S * TICKS_PER_S), round(hold_s * TICKS_PER_S)
    lead = round(0.1 * TICKS_PER_S)
    events = []
    for i, (program, key, vel, vol, _, *more) in enumerate(notes):
        t = i * step
        events += [(max(0, t - lead), bytes([0xC0, program])),
                   (max(0, t - lead), bytes([0xB0, 7, vol])),
                   (t, bytes([0x90, key, vel])), (t + hold, bytes([0x80, key, 0]))]
        # A message just before the note, and one 0.1 s into it.
        if more and more[0]:
            events.append((max(0, t - lead), bytes(more[0])))
        if len(more) > 1:
            events.append((t + lead, bytes(more[1])))
    events.sort(key=lambda e: e[0])  # stable: a note's messages keep their order
    open(out, "wb").write(smf(events))
    print(varies, STEP_S, hold_s, " ".join(str(n[4]) for n in notes))


def main(argv):
    if len(argv) == 5 and argv[1] == "extract":
        open(argv[4], "wb").write(read_wad(argv[2])[argv[3]])
    elif len(argv) == 5 and argv[1] == "pwad":
        write_pwad(argv[2], open(argv[3], "rb").read(), argv[4])
    elif len(argv) == 4 and argv[1] == "probe":
        probe(argv[2], argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
