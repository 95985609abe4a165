#include "midi/smf_length.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "files/read_file.h"
#include "machine/layout.h"
#include "records/limits.h"
#include "records/midi.h"

namespace skq::midi {

namespace {

constexpr size_t HeaderBytes = 14, ChunkHeaderBytes = 8;
// The player holds the tracks in its song buffer, or, from a file whose size it knows, in a
// buffer of the song's own size: never more than the DOS memory arena.
constexpr uint64_t DosArenaBytes = uint64_t(layout::DosArenaLimit - layout::DosArenaSegment) * 16;
// The most a file's start the player's reading can reach: the header, the chunk headers of the
// tracks and as much track data as it can hold, and a byte more to know it is more.
constexpr size_t MaxReadBytes = HeaderBytes + MaxTracks * ChunkHeaderBytes + DosArenaBytes + 1;

uint64_t roomBytes(SongRoom room) {
    return room == SongRoom::SongBuffer ? SongBufferBytes : DosArenaBytes;
}
constexpr uint32_t DefaultTempoUs = 500000;  // 120 beats a minute until a tempo event
constexpr uint8_t MetaEvent = 0xFF, EndOfTrack = 0x2F, SetTempo = 0x51;
constexpr size_t TempoBytes = 3;

// A bounded reader over one chunk.
class Cursor {
  public:
    explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
    bool atEnd() const { return at_ >= b_.size(); }
    size_t left() const { return b_.size() - at_; }
    std::optional<uint8_t> byte() {
        if (atEnd()) return std::nullopt;
        return b_[at_++];
    }
    std::optional<uint8_t> peek() const {
        if (atEnd()) return std::nullopt;
        return b_[at_];
    }
    // A variable-length number: at most 4 bytes.
    std::optional<uint32_t> number() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            auto c = byte();
            if (!c) return std::nullopt;
            v = (v << 7) | (*c & 0x7Fu);
            if ((*c & 0x80) == 0) return v;
        }
        return std::nullopt;
    }
    bool skip(size_t n) {
        if (n > left()) return false;
        at_ += n;
        return true;
    }
    std::span<const uint8_t> take(size_t n) {
        auto s = b_.subspan(at_, n);
        at_ += n;
        return s;
    }

  private:
    std::span<const uint8_t> b_;
    size_t at_ = 0;
};

uint32_t be(std::span<const uint8_t> b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

struct TempoChange {
    uint64_t tick;
    uint32_t us_per_quarter;
};

enum class TrackEnd { Whole, CutShort, Broken };

// One track's events: tempo changes into tempos, the tick of its last event. CutShort when the
// track ends before its End of Track event; Broken at a data byte with no status to run on,
// where the player stops with an error.
TrackEnd readTrack(std::span<const uint8_t> chunk, std::vector<TempoChange>& tempos,
                   uint64_t& last_tick) {
    constexpr TrackEnd Cut = TrackEnd::CutShort;
    Cursor c(chunk);
    uint64_t tick = 0;
    uint8_t running = 0;
    while (!c.atEnd()) {
        auto delta = c.number();
        if (!delta) return Cut;
        tick += *delta;
        auto first = c.peek();
        if (!first) return Cut;
        uint8_t status = *first;
        if (status & 0x80) {
            c.byte();
        } else if (running == 0) {
            return TrackEnd::Broken;  // a data byte with no status to run on
        } else {
            status = running;
        }
        last_tick = std::max(last_tick, tick);
        if (status == MetaEvent) {
            auto type = c.byte();
            auto len = type ? c.number() : std::nullopt;
            if (!len) return Cut;
            if (*type == SetTempo) {
                // As the player takes it: a tempo is always three bytes, whatever its length
                // says, and the next event follows them. A tempo of 0 plays as fast as the
                // timer goes, which is no time here.
                if (c.left() < TempoBytes) return Cut;
                tempos.push_back({tick, be(c.take(TempoBytes), 0, TempoBytes)});
                continue;
            }
            if (*len > c.left()) return Cut;
            c.take(*len);
            if (*type == EndOfTrack) return TrackEnd::Whole;
        } else if (status == SysexStart || status == SysexEnd) {
            auto len = c.number();
            if (!len || !c.skip(*len)) return Cut;
        } else {
            if (status < SysexStart) running = status;
            if (!c.skip(dataBytes(status))) return Cut;
        }
    }
    return Cut;
}

}  // namespace

SongLength songLength(std::span<const uint8_t> bytes, SongRoom room) {
    SongLength r;
    if (bytes.size() < HeaderBytes || be(bytes, 0, 4) != 0x4D546864 /* MThd */) {
        r.why = "not a Standard MIDI File (no MThd header)";
        return r;
    }
    const uint16_t division = uint16_t(be(bytes, 12, 2));
    if (division == 0) {
        r.why = "not a Standard MIDI File (time division 0)";
        return r;
    }
    if (division & 0x8000) {
        r.why =
            "timed in SMPTE frames, not in ticks per quarter note, which the player does "
            "not play";
        return r;
    }
    // As the player counts them: a signed number, none below 1, at most MaxTracks.
    const int declared_tracks = std::clamp<int>(int16_t(be(bytes, 10, 2)), 0, MaxTracks);

    std::vector<TempoChange> tempos;
    uint64_t last_tick = 0;
    bool whole = true;
    uint64_t track_bytes = 0;
    // The player takes the header as its first 14 bytes, whatever length it declares, and the
    // declared tracks one after the other from there: each must be a track chunk, and one cut
    // short by the end of the file is played as far as it goes.
    size_t at = HeaderBytes;
    for (int n = 0; n < declared_tracks; ++n) {
        if (at + ChunkHeaderBytes > bytes.size() || be(bytes, at, 4) != 0x4D54726B /* MTrk */) {
            r.why = "MIDI track " + std::to_string(n) +
                    " is missing (not a track chunk, or the file ends)";
            return r;
        }
        const uint32_t len = be(bytes, at + 4, 4);
        at += ChunkHeaderBytes;
        const size_t avail = std::min<size_t>(len, bytes.size() - at);
        if (avail < len) whole = false;
        track_bytes += avail;
        if (track_bytes > roomBytes(room)) {
            r.why = "the tracks take more than the " + std::to_string(roomBytes(room)) +
                    " bytes the player can hold";
            return r;
        }
        const TrackEnd end = readTrack(bytes.subspan(at, avail), tempos, last_tick);
        if (end == TrackEnd::Broken) {
            r.why = "MIDI track " + std::to_string(n) +
                    ": a data byte with no status before it (the player stops there: broken "
                    "MIDI stream)";
            return r;
        }
        if (end == TrackEnd::CutShort) whole = false;
        at += avail;
    }

    {
        std::stable_sort(
            tempos.begin(), tempos.end(),
            [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
        // Each stretch from one tempo change to the next at that change's tempo.
        uint64_t from = 0;
        uint32_t us = DefaultTempoUs;
        double seconds = 0;
        for (const auto& t : tempos) {
            if (t.tick >= last_tick) break;
            seconds += double(t.tick - from) * us / 1e6 / division;
            from = t.tick;
            us = t.us_per_quarter;
        }
        seconds += double(last_tick - from) * us / 1e6 / division;
        r.seconds = seconds;
    }
    r.verdict = whole ? SongVerdict::Whole : SongVerdict::CutShort;
    if (!whole) r.why = "a track is cut short";
    return r;
}

SongLength songFileLength(const std::string& path) {
    std::string why;
    const std::optional<std::string> bytes = files::readFileStart(path, MaxReadBytes, why);
    if (!bytes) return {SongVerdict::Refused, 0, why};
    // The player looks ahead only in a file that can seek; from a pipe it has the song buffer.
    struct stat st {};
    const bool seekable = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return songLength(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
                      seekable ? SongRoom::DosMemory : SongRoom::SongBuffer);
}

}  // namespace skq::midi
