// The Standard MIDI File loader: the header into mhdr, then every track's data into the song
// buffer, one after the other, with a playing state per track in mtrk.
//
// The tracks normally share the 65535-byte song buffer that the setup allocates. A song whose
// tracks do not fit gets a buffer of its own size, as large as the DOS memory allows; the tracks
// are then laid out through normalised huge pointers, each starting at an offset below 16. Such a
// track may be longer than a segment: its data are read in pieces, and ReadVariable, which runs
// before every event, derives the track's pointer anew from the bytes left (see placeInTrack).
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "guest/talmo/talmo.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"

namespace skq::player {

namespace {

constexpr uint32_t MaxReadBytes = 0xFFFF;  // one DOS read
// In the huge layout a track's pointer keeps its segment while its offset stays below this.
constexpr uint32_t SettledOffsetLimit = 0x100;

DosFiles& files() {
    return machine().files();
}

// Bytes of the file from its current position to its end; nothing for a file that cannot seek
// (a pipe), whose end is known only when a read finds it.
std::optional<uint32_t> bytesLeftInFile() {
    Globals& g = globals();
    const std::optional<uint32_t> size = files().size(g.rfile);
    if (!size) return std::nullopt;
    const uint32_t pos = files().tell(g.rfile).value_or(*size);
    return pos < *size ? *size - pos : 0;
}

bool isTrackChunk(const ChunkHeader& h) {
    return std::memcmp(h.fileid, "MTrk", 4) == 0;
}

// The end of a track of mtrk laid out in the huge layout, or 0.
uint32_t trackEndOf(const TrackState* t) {
    Globals& g = globals();
    const std::less<const TrackState*> before;
    if (before(t, g.mtrk) || !before(t, g.mtrk + MaxTracks)) return 0;
    return g.trackEnd[t - g.mtrk];
}

// A track longer than a segment: the interpreter moves p with far arithmetic, which wraps inside
// its segment, while mt.flen always counts the bytes left. So p is derived from the track's end
// and mt.flen, and when its offset has grown past SettledOffsetLimit it gets a segment in which
// its offset is 16 to 31: the event ahead then has almost a whole segment of room, and the byte
// before p, where the interpreter writes a running status, lies in the same segment.
void placeInTrack(TrackState* t, uint32_t end) {
    if (end == 0 || t->mt.flen < 0) return;
    const uint32_t at = end - uint32_t(t->mt.flen);
    const uint32_t base = uint32_t(t->p.seg) * 16;
    if (at >= base && at - base < SettledOffsetLimit) {
        t->p = FarPtr(t->p.seg, uint16_t(at - base));
    } else {
        const auto seg = uint16_t(at >= 16 ? (at - 16) >> 4 : 0);
        t->p = FarPtr(seg, uint16_t(at - uint32_t(seg) * 16));
    }
}

// The bytes the tracks will occupy in the song buffer, found by reading the chunk headers ahead
// of the tracks (the file position is left where it was). Each track counts with the bytes the
// file actually holds for it. The scan stops at the first chunk that is not a track, where
// loading will stop too.
uint32_t songBytesAhead(int16_t tracks) {
    Globals& g = globals();
    // A file that cannot seek cannot be looked ahead in: its tracks go into the standard buffer.
    if (!files().size(g.rfile)) return 0;
    const uint32_t start = files().tell(g.rfile).value_or(0);
    const uint64_t size = files().size(g.rfile).value_or(0);
    uint64_t pos = start;
    uint32_t total = 0;
    for (int16_t n = 0; n < tracks && pos + 8 <= size; ++n) {
        ChunkHeader h{};
        files().seek(g.rfile, uint32_t(pos));
        if (files().readHost(g.rfile, &h, sizeof h).value_or(0) != sizeof h || !isTrackChunk(h)) {
            break;
        }
        const uint64_t declared = swapdd(uint32_t(h.flen));
        const uint64_t data = pos + sizeof h;
        total += uint32_t(std::min(declared, size - data));
        pos = data + declared;
    }
    files().seek(g.rfile, start);
    return total;
}

}  // namespace

uint16_t swapdw(uint16_t v) {
    return uint16_t((v >> 8) | (v << 8));
}

uint32_t swapdd(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

int16_t LoadMIDIFile() {
    Globals& g = globals();
    Machine& m = machine();
    std::optional<DosStream> stream = DosStream::open(files(), g.MIDFileName);
    if (!stream) stream = DosStream::open(files(), std::string(g.MIDFileName) + ".MID");
    if (!stream) {
        m.printf("cannot open the MIDI file!\n");
        DoExit(1);
    }
    // The file stays open as long as the machine runs.
    g.rfile = stream->handle();
    auto held = std::make_shared<DosStream>(std::move(*stream));
    m.addShutdownHook("song file", [held] { held->close(); });

    g.mhdr = MIDIHeader{};
    std::fill(std::begin(g.mtrk), std::end(g.mtrk), TrackState{});
    std::fill(std::begin(g.running), std::end(g.running), uint8_t(0));
    g.thistrk = 0;
    g.hugeLayout = false;
    std::fill(std::begin(g.trackEnd), std::end(g.trackEnd), 0u);
    g.songRoom = g.midptr.isNull() ? 0 : SongBufferBytes - g.midptr.off;

    // A file that is not a MIDI file (a program, an empty file, a device) would otherwise pass
    // as a song of no tracks, and the run would end as though it had played.
    if (files().readHost(g.rfile, &g.mhdr, sizeof g.mhdr).value_or(0) != sizeof g.mhdr ||
        std::memcmp(g.mhdr.fileid, "MThd", 4) != 0) {
        m.printf("This is not a MIDI file! (it does not begin with a MThd header of 14 bytes)\n");
        DoExit(1);
    }
    g.mhdr.flen = int32_t(swapdd(uint32_t(g.mhdr.flen)));
    g.mhdr.ftype = int16_t(swapdw(uint16_t(g.mhdr.ftype)));
    g.mhdr.ftracks = int16_t(swapdw(uint16_t(g.mhdr.ftracks)));
    g.mhdr.fdiv = int16_t(swapdw(uint16_t(g.mhdr.fdiv)));

    if (g.VerboseMode != 0) {
        m.printf("mhdr.flen    = %ld\n", long(g.mhdr.flen));
        m.printf("mhdr.ftype   = %d\n", g.mhdr.ftype);
        m.printf("mhdr.ftracks = %d\n", g.mhdr.ftracks);
        m.printf("mhdr.fdiv    = %d\n", g.mhdr.fdiv);
    }
    if (g.mhdr.fdiv < 0) {
        m.printf("This MIDI file is not based upon PPQN time!\n");
        return 0;
    }
    if (g.mhdr.ftracks < 1) {
        m.printf("WARNING: This MIDI file has no tracks! (%d declared)\n", g.mhdr.ftracks);
    }
    if (g.mhdr.ftracks > MaxTracks) {
        m.printf("WARNING: This MIDI file has too many tracks!\n");
        g.mhdr.ftracks = MaxTracks;
    }
    return 1;
}

void LoadMIDITrack(TrackState* t) {
    Globals& g = globals();
    Machine& m = machine();
    ChunkHeader h{};
    files().readHost(g.rfile, &h, sizeof h);
    t->mt = h;
    if (!isTrackChunk(h)) {
        m.printf("Not a MIDI Track!\n");
        DoExit(1);
    }
    const uint32_t declared = swapdd(uint32_t(h.flen));
    uint32_t length = declared;
    if (declared != 0) {
        // A file that cannot seek gives what it has, up to the room left: a longer track
        // shows itself by filling the room and is refused below.
        const std::optional<uint32_t> left = bytesLeftInFile();
        const uint32_t wanted = std::min(declared, left ? *left : g.songRoom);
        if (wanted > g.songRoom) {
            m.printf("MIDI Track %d does not fit into the song buffer!\n", g.thistrk);
            DoExit(1);
        }
        // A track longer than one read (only in the huge layout) is read piece by piece.
        length = 0;
        while (length < wanted) {
            const auto piece = uint16_t(std::min(wanted - length, MaxReadBytes));
            const uint16_t got = readblock(g.rfile, t->p.hugeAdd(int32_t(length)), piece);
            length += got;
            if (got < piece) break;
        }
        if (!left && length == g.songRoom && declared > g.songRoom) {
            m.printf("MIDI Track %d does not fit into the song buffer!\n", g.thistrk);
            DoExit(1);
        }
        if (length < declared) {
            m.printf("WARNING: the file ends inside MIDI Track %d, %lu of its %lu bytes read!\n",
                     g.thistrk, static_cast<unsigned long>(length),
                     static_cast<unsigned long>(declared));
        }
    }
    t->mt.flen = int32_t(length);
    m.printf("MIDI Track %d length = %ld\n", g.thistrk, long(t->mt.flen));
    t->delta = 0;
    t->tnum = g.thistrk++;
}

void LoadTracks() {
    Globals& g = globals();
    const uint32_t needed = songBytesAhead(g.mhdr.ftracks);
    if (needed > g.songRoom) {
        // A buffer of the song's own size replaces the standard one.
        if (!g.midptr.isNull() && g.midptr.off == 0) FreeBuffer(g.midptr);
        FarPtr song = AllocateBuffer(int32_t(needed));
        if (song.isNull()) {
            machine().printf("The song needs %lu bytes, more than the DOS memory left!\n",
                             static_cast<unsigned long>(needed));
            DoExit(1);
        }
        g.midptr = song;
        g.songRoom = needed;
        g.hugeLayout = true;
    }
    for (int16_t n = 0; n < g.mhdr.ftracks; ++n) {
        TrackState& t = g.mtrk[n];
        t.p = g.midptr;
        LoadMIDITrack(&t);
        const auto length = uint32_t(t.mt.flen);
        if (g.hugeLayout) g.trackEnd[n] = t.p.linear().value + length;
        g.midptr = g.hugeLayout ? g.midptr.hugeAdd(int32_t(length)) : g.midptr + int32_t(length);
        g.songRoom -= length;
        ReadQuantity(&t, t.delta);
    }
}

int32_t ReadVariable(TrackState* t) {
    Memory& mem = machine().memory();
    const uint32_t end = trackEndOf(t);
    uint32_t result = 0;
    while (t->mt.flen != 0) {
        placeInTrack(t, end);
        const uint8_t b = mem.read8(t->p);
        t->p = t->p + 1;
        --t->mt.flen;
        result = (result << 7) + (b & 0x7Fu);
        if (!(b & 0x80)) break;
    }
    placeInTrack(t, end);
    return int32_t(result);
}

bool ReadQuantity(TrackState* t, int32_t& value) {
    constexpr int32_t MaxQuantityBytes = 4;
    const int32_t before = t->mt.flen;
    value = ReadVariable(t);
    if (before == t->mt.flen) return true;  // a finished track: nothing to read
    if (machine().memory().read8(t->p - 1) & 0x80) {
        // The end of the track cuts the quantity short.
        value = 0;
        EndCutTrack(t);
        return false;
    }
    if (before - t->mt.flen > MaxQuantityBytes) {
        machine().printf("Broken MIDI stream! (a number longer than 4 bytes in MIDI Track %d)\n",
                         t->tnum);
        DoExit(1);
    }
    return true;
}

}  // namespace skq::player
