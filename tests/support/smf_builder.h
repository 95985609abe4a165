// Standard MIDI Files made inside a test: a header, tracks of (delta time, bytes) events, raw
// bytes anywhere between the chunks, and every field that a loader checks overridable.
//
//   SmfBuilder smf;                       // format 1, division 96, track count = tracks added
//   smf.track().tempo(0, 500000).event(0, {0x90, 0x3c, 0x40}).event(96, {0x80, 0x3c, 0}).end();
//   smf.track().event(0, {0xc0, 5}).end();
//   tmp.write("song.mid", smf.bytes());   // or smf.cut(40) for a file that stops at byte 40
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace skq::test {

// A variable-length quantity: seven bits per byte, most significant group first.
inline std::vector<uint8_t> vlq(uint32_t value) {
    std::vector<uint8_t> out{uint8_t(value & 0x7F)};
    while (value >>= 7) out.insert(out.begin(), uint8_t(0x80 | (value & 0x7F)));
    return out;
}

class SmfTrack {
  public:
    // One event: its delta time as a variable-length quantity, then the bytes as given (a
    // status byte, or only data bytes for running status).
    SmfTrack& event(uint32_t delta, const std::vector<uint8_t>& bytes) {
        append(vlq(delta));
        append(bytes);
        return *this;
    }
    SmfTrack& event(uint32_t delta, std::initializer_list<uint8_t> bytes) {
        return event(delta, std::vector<uint8_t>(bytes));
    }
    // Meta event FF type len data.
    SmfTrack& meta(uint32_t delta, uint8_t type, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> e{0xFF, type};
        auto len = vlq(uint32_t(data.size()));
        e.insert(e.end(), len.begin(), len.end());
        e.insert(e.end(), data.begin(), data.end());
        return event(delta, e);
    }
    SmfTrack& tempo(uint32_t delta, uint32_t us_per_quarter) {
        return meta(
            delta, 0x51,
            {uint8_t(us_per_quarter >> 16), uint8_t(us_per_quarter >> 8), uint8_t(us_per_quarter)});
    }
    SmfTrack& text(uint32_t delta, const std::string& s, uint8_t type = 0x01) {
        return meta(delta, type, std::vector<uint8_t>(s.begin(), s.end()));
    }
    // End of Track, FF 2F 00.
    SmfTrack& end(uint32_t delta = 0) { return meta(delta, 0x2F, {}); }
    // Bytes added to the track's data as they stand (no delta time).
    SmfTrack& raw(const std::vector<uint8_t>& bytes) {
        append(bytes);
        return *this;
    }
    SmfTrack& raw(std::initializer_list<uint8_t> bytes) { return raw(std::vector<uint8_t>(bytes)); }
    // Pad the data with a filler byte up to size bytes (nothing when it is longer already).
    SmfTrack& padTo(size_t size, uint8_t filler = 0) {
        if (data_.size() < size) data_.resize(size, filler);
        return *this;
    }

    // Overrides of the chunk header: the identifier (default "MTrk") and the declared length
    // (default the size of the data).
    SmfTrack& id(const std::string& four_chars) {
        id_ = four_chars;
        return *this;
    }
    SmfTrack& declaredLength(uint32_t length) {
        length_ = length;
        return *this;
    }

    const std::vector<uint8_t>& data() const { return data_; }
    size_t size() const { return data_.size(); }

    // The whole chunk: header and data.
    std::string chunk() const {
        std::string out = id_.substr(0, 4);
        out.resize(4, ' ');
        uint32_t len = length_ ? *length_ : uint32_t(data_.size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(len >> shift));
        out.append(data_.begin(), data_.end());
        return out;
    }

  private:
    void append(const std::vector<uint8_t>& b) { data_.insert(data_.end(), b.begin(), b.end()); }
    std::vector<uint8_t> data_;
    std::string id_ = "MTrk";
    std::optional<uint32_t> length_;
};

class SmfBuilder {
  public:
    SmfBuilder& format(int16_t f) {
        format_ = f;
        return *this;
    }
    // The track count that the header declares (default: the number of tracks added).
    SmfBuilder& ntracks(int16_t n) {
        ntracks_ = n;
        return *this;
    }
    SmfBuilder& division(int16_t d) {
        division_ = d;
        return *this;
    }
    SmfBuilder& headerId(const std::string& four_chars) {
        headerId_ = four_chars;
        return *this;
    }
    // The header chunk's declared length (default 6). With extra bytes, they follow the six
    // header bytes, so a loader that reads exactly six sees them as the next chunk.
    SmfBuilder& headerLength(uint32_t length, const std::vector<uint8_t>& extra = {}) {
        headerLength_ = length;
        headerExtra_ = extra;
        return *this;
    }

    // A new track at the end of the file; the reference stays valid.
    SmfTrack& track() {
        tracks_.emplace_back();
        pieces_.push_back(tracks_.size() - 1);
        return tracks_.back();
    }
    SmfTrack& track(size_t index) { return tracks_.at(index); }
    size_t trackCount() const { return tracks_.size(); }

    // Raw bytes at the end of the file as built so far (between or after track chunks).
    SmfBuilder& raw(const std::vector<uint8_t>& bytes) {
        pieces_.push_back(bytes);
        return *this;
    }
    SmfBuilder& raw(const std::string& bytes) {
        return raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }

    std::string bytes() const {
        std::string out = headerId_.substr(0, 4);
        out.resize(4, ' ');
        put32(out, headerLength_);
        put16(out, uint16_t(format_));
        put16(out, uint16_t(ntracks_ ? *ntracks_ : int16_t(tracks_.size())));
        put16(out, uint16_t(division_));
        out.append(headerExtra_.begin(), headerExtra_.end());
        for (const auto& piece : pieces_) {
            if (auto* index = std::get_if<size_t>(&piece)) {
                out += tracks_[*index].chunk();
            } else {
                const auto& b = std::get<std::vector<uint8_t>>(piece);
                out.append(b.begin(), b.end());
            }
        }
        return out;
    }
    // The file cut short after its first n bytes.
    std::string cut(size_t n) const { return bytes().substr(0, n); }

    // Offset in the file of track i's data (its first byte after the chunk header).
    size_t dataOffset(size_t index) const {
        size_t off = 14 + headerExtra_.size();
        for (const auto& piece : pieces_) {
            if (auto* i = std::get_if<size_t>(&piece)) {
                if (*i == index) return off + 8;
                off += tracks_[*i].chunk().size();
            } else {
                off += std::get<std::vector<uint8_t>>(piece).size();
            }
        }
        return off;
    }

    void write(const std::filesystem::path& path) const {
        std::ofstream f(path, std::ios::binary);
        const std::string b = bytes();
        f.write(b.data(), std::streamsize(b.size()));
    }

  private:
    static void put16(std::string& s, uint16_t v) {
        s.push_back(char(v >> 8));
        s.push_back(char(v));
    }
    static void put32(std::string& s, uint32_t v) {
        put16(s, uint16_t(v >> 16));
        put16(s, uint16_t(v));
    }

    int16_t format_ = 1;
    std::optional<int16_t> ntracks_;
    int16_t division_ = 96;
    std::string headerId_ = "MThd";
    uint32_t headerLength_ = 6;
    std::vector<uint8_t> headerExtra_;
    std::deque<SmfTrack> tracks_;
    std::vector<std::variant<size_t, std::vector<uint8_t>>> pieces_;
};

}  // namespace skq::test
