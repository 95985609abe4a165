#!/usr/bin/env python3
"""What chocolate-doom's OPL3 music does with two-voice instruments, from a changed GENMIDI lump.

  bench/doom_bank_checks.py [WORK_DIR]

A PWAD holds a probe song as D_RUNNIN and a GENMIDI where program 0 is the church organ
(program 19) doubled: two voices, the same sound. The checks print:

- detune: program 0 with fine tune 160 and its first voice silent (no attack): the pitch of the
  second voice over key 69's 440 Hz, in semitones;
- voices: the chip filled (18 voices) with single and doubled notes, then one more note: the
  change in level of each earlier note at its own fundamental (dB, after minus before; a note
  that lost its only voice falls by 15 dB or more, a doubled one that lost its second voice by
  about 4).
- tails: a note of the organ with a slow release is let go, and 0.1 s later another key starts
  on a chip with free voices: the first note's level at its own fundamental in windows up to
  0.7 s after the second began. A tail that runs on falls smoothly; a voice taken from it
  would fall by 20 dB or more at once.

Our engine's side of the same checks is in tests/devices/fm_synth_test.cpp
(FmSynthPitch.TheSecondVoiceIsDetunedInSixtyFourthsOfASemitone,
FmSynthVoices.AFullChipTakesASecondVoiceBeforeANote).
"""
import cmath
import math
import os
import struct
import subprocess
import sys
import tempfile

import doom_lumps

IWAD = "/usr/share/games/doom/freedoom2.wad"
DOOM = "/usr/games/chocolate-doom"
BANK = os.path.join(os.path.dirname(__file__), "..", "data", "fm-bank", "GENMIDI.op2")
RATE = 44100


def record_at(bank, program):
    return 8 + 36 * program


def doubled_bank(fine_tune=128, silent_first=False):
    bank = bytearray(open(BANK, "rb").read())
    organ = bank[record_at(bank, 19):record_at(bank, 19) + 36]
    two = bytearray(organ)
    struct.pack_into("<H", two, 0, 0x0004)
    two[2] = fine_tune
    two[20:36] = organ[4:20]
    if silent_first:
        two[4 + 8] = 0  # the first voice's carrier attack and decay: it never sounds
    bank[record_at(bank, 0):record_at(bank, 0) + 36] = two
    bank[record_at(bank, 1):record_at(bank, 1) + 36] = organ
    return bytes(bank)


def render(work, name, events, bank, seconds=10):
    song = doom_lumps.smf(sorted(events, key=lambda e: e[0]))
    lumps = [(b"D_RUNNIN", song), (b"GENMIDI", bank)]
    data, entries, at = b"", b"", 12
    for lump, payload in lumps:
        entries += struct.pack("<ii8s", at, len(payload), lump.ljust(8, b"\0"))
        data += payload
        at += len(payload)
    wad = os.path.join(work, name + ".wad")
    raw = os.path.join(work, name + ".raw")
    open(wad, "wb").write(struct.pack("<4sii", b"PWAD", len(lumps), 12 + len(data)) + data +
                          entries)
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    cfg, extra = os.path.join(work, "doom.cfg"), os.path.join(work, "extra.cfg")
    open(cfg, "w").write("snd_musicdevice 3\nsnd_sfxdevice 0\nmusic_volume 15\n")
    open(extra, "w").write('snd_dmxoption "-opl3"\nsnd_samplerate 44100\n')
    env = dict(os.environ, HOME=home, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="disk",
               SDL_DISKAUDIOFILE=raw, SDL_DISKAUDIODELAY="0")
    # Start-up takes a few seconds of audio (more on a busy machine); then it runs far faster
    # than real time.
    subprocess.run(["timeout", str(seconds), DOOM, "-config", cfg, "-extraconfig", extra,
                    "-iwad", IWAD, "-file", wad, "-nosfx", "-warp", "1"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = open(raw, "rb").read()
    n = min(len(d) // 4, RATE * 60)
    x = [(struct.unpack_from("<h", d, 4 * i)[0] + struct.unpack_from("<h", d, 4 * i + 2)[0]) /
         65536 for i in range(n)]
    onset = next((i for i, v in enumerate(x) if abs(v) > 0.003), None)
    if onset is None or len(x) - onset < 3 * RATE:
        raise SystemExit(f"{name}: chocolate-doom gave less than 3 s of music in {seconds} s")
    return x[onset:]


def amplitude_db(x, hz, t0, t1):
    a, b = int(t0 * RATE), int(t1 * RATE)
    turn = cmath.exp(-2j * math.pi * hz / RATE)
    acc, phase = 0, 1
    for i in range(a, b):
        acc += x[i] * phase
        phase *= turn
    return 20 * math.log10(abs(acc) / (b - a) + 1e-12)


def key_hz(key):
    return 440 * 2 ** ((key - 69) / 12)  # keys of the organ (note offset -12) at standard pitch


def detune(work):
    x = render(work, "detune", [(0, bytes([0xC0, 0])), (0, bytes([0xB0, 7, 127])),
                                (0, bytes([0x90, 69, 127])), (140, bytes([0x80, 69, 0]))],
               doubled_bank(160, silent_first=True))
    best = max((amplitude_db(x, 440 * 2 ** (c / 1200), 0.1, 0.9), c) for c in range(0, 101))
    print(f"detune: fine tune 160 sounds {best[1] / 100:+.2f} semitone from 440 Hz")


def voices(work):
    doubled = [(0, 0, 60 + k) for k in range(8)]
    cases = [("a single note after 8 doubled and 2 single", [(1, 1, 40)] + doubled + [(1, 1, 41)],
              (2, 1, 42)),
             ("a doubled note after the same", [(1, 1, 40)] + doubled + [(1, 1, 41)], (2, 0, 70))]
    for i, (name, notes, new) in enumerate(cases):
        events = [(0, bytes([0xB0 | ch, 7, 127])) for ch in range(4)]
        for t, (ch, program, key) in enumerate(notes):
            events += [(t, bytes([0xC0 | ch, program])), (t, bytes([0x90 | ch, key, 127]))]
        ch, program, key = new
        events += [(140, bytes([0xC0 | ch, program])), (140, bytes([0x90 | ch, key, 127]))]
        events += [(420, bytes([0xB0 | ch, 123, 0])) for ch in range(4)]
        x = render(work, f"voices{i}", events, doubled_bank())
        def change(key):
            return amplitude_db(x, key_hz(key), 1.4, 1.9) - amplitude_db(x, key_hz(key), 0.4, 0.9)
        changes = " ".join(f"{'d' if p == 0 else 's'}{k} {change(k):+.1f}" for _, p, k in notes)
        print(f"voices, {name}: {changes}")


def tails(work):
    bank = bytearray(doubled_bank())
    organ = record_at(bank, 1)
    for release_at in (4 + 2, 4 + 9):  # modulator's and carrier's sustain and release
        bank[organ + release_at] = (bank[organ + release_at] & 0xF0) | 0x3
    events = [(0, bytes([0xB0, 7, 127])), (0, bytes([0xC0, 1])), (0, bytes([0x90, 57, 127])),
              (70, bytes([0x80, 57, 0])), (84, bytes([0x90, 64, 127])),
              (280, bytes([0x80, 64, 0])), (420, bytes([0xB0, 123, 0]))]
    x = render(work, "tails", events, bytes(bank))
    windows = [(0.52, 0.58), (0.62, 0.68), (0.7, 0.8), (0.8, 0.9), (1.0, 1.1), (1.2, 1.3)]
    levels = " ".join(f"{a:.2f}-{b:.2f} s {amplitude_db(x, key_hz(57), a, b):+.1f}"
                      for a, b in windows)
    print(f"tails, key 57 let go at 0.5 s, key 64 from 0.6 s: {levels} dB")


def main():
    work = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    detune(work)
    voices(work)
    tails(work)


if __name__ == "__main__":
    main()
