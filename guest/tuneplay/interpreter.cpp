// The event interpreter: plays the due events of one track from the song buffer (running
// status, muted channels, percussion, key and program translation, patch preloading), the
// system and meta events, and the song timer's rate from the tempo.
#include <cstddef>
#include <functional>
#include <string>

#include "guest/talmo/talmo.h"
#include "guest/tuneplay/pdata.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"
#include "records/midi.h"
#include "records/patchlib_format.h"

namespace skq::player {

namespace {

constexpr int32_t MinRate = 1;
constexpr int32_t MaxRate = 32767;
using midi::PercussionChannel;
using patchlib::FirstPercussionPatch;
constexpr int AltPercussionChannel = 15;

Memory& mem() {
    return machine().memory();
}

uint8_t peek(const TrackState* t, int32_t n = 0) {
    return mem().read8(t->p + n);
}

void consume(TrackState* t, int32_t n) {
    t->p = t->p + n;
    t->mt.flen -= n;
}

// A track whose next event runs past its end ends where it stands; nothing of the cut event
// is sent.
void EndTrack(TrackState* t) {
    t->mt.flen = 0;
    t->delta = 0;
}

// An event whose declared length runs past the end of its track.
void EndLongEventTrack(TrackState* t) {
    machine().printf("WARNING: an event of MIDI Track %d is longer than the track!\n", t->tnum);
    EndTrack(t);
}

// Trace lines of system events show the status and the next four bytes, within the track.
int16_t traceCount(const TrackState* t, int16_t wanted) {
    const int32_t left = t->mt.flen < 0 ? 0 : t->mt.flen;
    return int16_t(wanted - 1 < left ? wanted : left + 1);
}

bool usesLibrary() {
    Globals& g = globals();
    return g.gdc.u.gdmi.milibrary[0] != 0;
}

uint8_t mod128(int32_t v) {
    return uint8_t(((v % 128) + 128) % 128);
}

uint8_t percussionKey(uint8_t k) {
    Globals& g = globals();
    return g.PatchXlate[FirstPercussionPatch + (k & 0x7F)] & 0x7F;
}

uint8_t melodicKey(uint8_t k) {
    Globals& g = globals();
    return mod128(int32_t(k & 0x7F) + g.keyoffset);
}

// The running status of a track of mtrk; a track state held elsewhere shares one spare entry.
uint8_t& RunningStatusOf(const TrackState* t) {
    Globals& g = globals();
    const std::less<const TrackState*> before;
    if (before(t, g.mtrk) || !before(t, g.mtrk + MaxTracks)) return g.sparerunning;
    return g.running[t - g.mtrk];
}

// Data bytes that follow a channel status.
int32_t dataBytes(uint8_t type) {
    return int32_t(midi::dataBytes(type));
}

void PlayChannelEvent(TrackState* t, FarPtr m, uint8_t status) {
    Globals& g = globals();
    const uint8_t type = status & 0xF0;
    const int channel = status & 0x0F;
    const bool percussion =
        (type == 0x80 || type == 0x90 || type == 0xA0 || type == 0xC0) &&
        (channel == PercussionChannel || (g.MicrosoftGMfmt && channel == AltPercussionChannel));
    const FarPtr data = m + 1;
    const uint8_t d1 = mem().read8(data);

    switch (type) {
        case 0x80:
            if (percussion) {
                mem().write8(m, uint8_t(0x80 | PercussionChannel));
                mem().write8(data, percussionKey(d1));
            } else {
                mem().write8(data, melodicKey(d1));
            }
            PrintMsg(9, m, 3);
            OutputMidiMsg(m, 3);
            break;
        case 0x90:
            if (percussion) {
                if (channel == AltPercussionChannel) mem().write8(m, 0x90 | PercussionChannel);
                const uint8_t p = percussionKey(d1);
                if (usesLibrary() && PatchIsLoaded(int16_t(FirstPercussionPatch + p)) == 0) {
                    TALMOPreLoadPatch(g.hMIDI, p, PercussionChannel);
                    if (g.VerboseMode >= 7) machine().printf("%s  ", percussivenames[p]);
                    PrintMsg(7, m, 3);
                }
                mem().write8(data, p);
            } else {
                mem().write8(data, melodicKey(d1));
            }
            PrintMsg(9, m, 3);
            OutputMidiMsg(m, 3);
            break;
        case 0xA0:
            mem().write8(data, percussion ? percussionKey(d1) : melodicKey(d1));
            PrintMsg(6, m, 3);
            OutputMidiMsg(m, 3);
            break;
        case 0xC0: {
            const uint8_t n = d1 & 0x7F;
            uint8_t p;
            if (percussion) {
                p = g.PatchXlate[FirstPercussionPatch + n] & 0x7F;
                if (channel == AltPercussionChannel) mem().write8(m, 0xC0 | PercussionChannel);
            } else {
                p = mod128(int32_t(g.PatchXlate[n] & 0x7F) + g.patchoffset);
            }
            mem().write8(data, p);
            if (g.VerboseMode >= 7) {
                machine().printf("%s  ", percussion ? percussivenames[p] : melodicnames[p]);
            }
            PrintMsg(7, m, 2);
            if (usesLibrary() &&
                PatchIsLoaded(int16_t(percussion ? FirstPercussionPatch + p : p)) == 0) {
                TALMOPreLoadPatch(g.hMIDI, p, int16_t(mem().read8(m) & 0x0F));
            }
            OutputMidiMsg(m, 2);
            break;
        }
        case 0xD0:
            PrintMsg(6, m, 2);
            OutputMidiMsg(m, 2);
            break;
        default:  // Bx control change, Ex pitch bend
            PrintMsg(6, m, 3);
            OutputMidiMsg(m, 3);
            break;
    }
    consume(t, dataBytes(type));
}

void MutedChannelEvent(TrackState* t, FarPtr m, uint8_t status) {
    Globals& g = globals();
    const int32_t n = dataBytes(status & 0xF0);
    if (g.VerboseMode >= 9) machine().printf("   ");
    PrintMsg(9, m, int16_t(n + 1));
    consume(t, n);
}

[[noreturn]] void BrokenStream(TrackState* t, FarPtr m) {
    Globals& g = globals();
    if (g.DoTracks[0] != 0) {
        PrintMsg(1, m, traceCount(t, 5));
    } else {
        if (g.VerboseMode >= 9) machine().printf("   ");
        PrintMsg(9, m, traceCount(t, 5));
    }
    machine().printf("Broken MIDI stream! (no status/running status!)\n");
    DoExit(1);
}

// Skips n bytes of the track; a length that runs past the track ends it. False when it ended.
bool Skip(TrackState* t, int32_t n) {
    if (n < 0 || n > t->mt.flen) {
        EndLongEventTrack(t);
        return false;
    }
    consume(t, n);
    return true;
}

void MetaEvent(TrackState* t) {
    Globals& g = globals();
    if (t->mt.flen < 1) return EndCutTrack(t);
    const uint8_t type = peek(t);
    consume(t, 1);
    int32_t n = 0;
    if (!ReadQuantity(t, n)) return;
    if (type == 0x51) {
        // A tempo is always three bytes, whatever the length says, so only those three have to
        // lie within the track.
        if (t->mt.flen < 3) return EndCutTrack(t);
        g.micros = int32_t(peek(t, 0)) << 16 | int32_t(peek(t, 1)) << 8 | peek(t, 2);
        consume(t, 3);
        SetSongTempo(g.micros, g.sigdenom);
        return;
    }
    if (n < 0 || n > t->mt.flen) return EndLongEventTrack(t);

    switch (type) {
        case 0x58:  // time signature
            if (n >= 2) g.sigdenom = int8_t(peek(t, 1));
            consume(t, n);
            break;
        case 0x2F:  // end of track
            consume(t, n);
            if (g.VerboseMode != 0) machine().printf("End of Track #%d\n", t->tnum);
            EndTrack(t);
            break;
        default:
            if (type >= 0x01 && type <= 0x07) {
                // Only printable characters reach the terminal: a file's control bytes and
                // escape sequences never do.
                std::string text;
                for (int32_t i = 0; i < n; ++i) {
                    const uint8_t c = peek(t, i);
                    if (c >= 0x20 && c < 0x7F) text.push_back(char(c));
                }
                machine().printf("%s\n", text.c_str());
            }
            consume(t, n);
            break;
    }
}

}  // namespace

void EndCutTrack(TrackState* t) {
    machine().printf("WARNING: MIDI Track %d ends inside an event!\n", t->tnum);
    EndTrack(t);
}

void SystemMessage(uint16_t status, TrackState* t) {
    switch (status) {
        case 0xF0:
        case 0xF7: {
            int32_t n = 0;
            if (ReadQuantity(t, n)) Skip(t, n);
            break;
        }
        case 0xF1:
        case 0xF3:
            if (t->mt.flen < 1) return EndCutTrack(t);
            Skip(t, 1);
            break;
        case 0xF2:
            if (t->mt.flen < 2) return EndCutTrack(t);
            Skip(t, 2);
            break;
        case 0xFF:
            MetaEvent(t);
            break;
        default:
            break;
    }
}

int16_t ProcessMidiMsg(TrackState* t) {
    Globals& g = globals();
    if (t->mt.flen <= 0) {
        t->mt.flen = 0;
        return 0;
    }
    uint8_t& rs = RunningStatusOf(t);
    while (t->delta == 0) {
        if (t->mt.flen <= 0) {
            EndTrack(t);
            return -1;
        }
        uint8_t status = peek(t);
        if (status & 0x80) {
            consume(t, 1);
            if (status < 0xF0) rs = status;
        } else {
            status = rs;
        }
        // The message now lies whole in the song buffer, status first.
        const FarPtr m = t->p - 1;
        mem().write8(m, status);
        const bool playing = g.DoTracks[status & 0x0F] != 0;

        if (status < 0x80) {
            BrokenStream(t, m);
        } else if (status >= 0xF0) {
            PrintMsg(playing ? 6 : 9, m, traceCount(t, 5));
            SystemMessage(status, t);
        } else if (t->mt.flen < dataBytes(status & 0xF0)) {
            EndCutTrack(t);  // the message's data bytes are cut off by the track's end
            return -1;
        } else if (playing) {
            PlayChannelEvent(t, m, status);
        } else {
            MutedChannelEvent(t, m, status);
        }

        if (t->mt.flen <= 0) {
            EndTrack(t);
            return -1;
        }
        if (!ReadQuantity(t, t->delta)) return -1;
        if (t->mt.flen <= 0) {  // a wait with no event after it
            EndCutTrack(t);
            return -1;
        }
    }
    return -1;
}

void SetSongTempo(int32_t us, int16_t denom) {
    Globals& g = globals();
    (void)denom;
    TALMORegisterTimer(SongTimerHandle, FarPtr(), TALMORateToDivisor(120));
    g.micros = us;
    if (g.mhdr.fdiv <= 0) {
        machine().printf("The MIDI file's division is 0 ticks per quarter note: cannot time it!\n");
        DoExit(1);
    }
    const int32_t tick_us = us / g.mhdr.fdiv;
    int64_t rate = tick_us > 0 ? 1000000 / tick_us : MaxRate;
    if (g.tempooffset != 0) {
        const int64_t d =
            rate * (g.tempooffset < 0 ? -int64_t(g.tempooffset) : g.tempooffset) / 100;
        rate += g.tempooffset > 0 ? d : -d;
    }
    if (rate < MinRate) rate = MinRate;
    if (rate > MaxRate) rate = MaxRate;
    machine().printf("Callback rate is %ld times per second\n", long(rate));
    machine().printf("Tempo = %ldus\n", long(g.micros));
    TALMORegisterTimer(SongTimerHandle, OurTimerCallBackAddress(),
                       TALMORateToDivisor(int32_t(int16_t(rate))));
    g.SongTimerSet = -1;
}

int16_t PatchIsLoaded(int16_t n) {
    Globals& g = globals();
    if (g.msv.isNull()) return 0;
    const int patch = n & 0xFF;
    const FarPtr map = g.msv + int32_t(offsetof(MIDIServices, mspatches));
    return int16_t(mem().read8(map + patchMapByte(patch)) & patchMapMask(patch));
}

}  // namespace skq::player
