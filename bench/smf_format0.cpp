// Converts a Standard MIDI File to format 0: every track's events merged into one track by
// absolute tick (events at the same tick keep the order of their tracks), running status
// written out in full, each track's End of Track dropped and one put at the tick of the latest
// of them, so that the wait before an End of Track (a last note's length, a closing rest) stays.
// The division and the tempo events stay as they are, so the song's timing does not change.
//   smf_format0 IN.mid OUT.mid
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Event {
    uint64_t tick;
    int track;
    size_t order;
    std::string bytes;  // status first
};

uint32_t be(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(s.at(at + i));
    return v;
}

void putBe(std::string& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

void putVlq(std::string& out, uint64_t v) {
    char buf[10];
    int n = 0;
    buf[n++] = char(v & 0x7F);
    while (v >>= 7) buf[n++] = char(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(buf[--n]);
}

int fail(const std::string& why) {
    std::fprintf(stderr, "smf_format0: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: smf_format0 IN.mid OUT.mid");
    std::ifstream in(argv[1], std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 14 || f.compare(0, 4, "MThd") != 0)
        return fail(std::string(argv[1]) + ": not a MIDI file");
    const uint32_t headerLength = be(f, 4, 4);
    const int tracks = int(be(f, 10, 2));
    const uint16_t division = uint16_t(be(f, 12, 2));

    std::vector<Event> events;
    uint64_t endTick = 0;  // the latest End of Track, or the latest event of a track without one
    size_t pos = 8 + headerLength;
    for (int t = 0; t < tracks && pos + 8 <= f.size(); ++t) {
        if (f.compare(pos, 4, "MTrk") != 0) return fail("track " + std::to_string(t) + " missing");
        const size_t end = std::min(f.size(), pos + 8 + be(f, pos + 4, 4));
        size_t p = pos + 8;
        uint64_t tick = 0;
        uint8_t running = 0;
        auto vlq = [&] {
            uint64_t v = 0;
            while (p < end) {
                const uint8_t b = uint8_t(f[p++]);
                v = (v << 7) | (b & 0x7F);
                if (!(b & 0x80)) break;
            }
            return v;
        };
        while (p < end) {
            tick += vlq();
            endTick = std::max(endTick, tick);
            if (p >= end) break;
            uint8_t status = uint8_t(f[p]);
            std::string bytes;
            if (status == 0xFF) {
                const size_t start = p;
                p += 2;
                const uint64_t len = vlq();
                p = std::min<size_t>(end, p + len);
                if (uint8_t(f[start + 1]) == 0x2F) break;  // End of Track
                bytes = f.substr(start, p - start);
            } else if (status == 0xF0 || status == 0xF7) {
                const size_t start = p++;
                const uint64_t len = vlq();
                p = std::min<size_t>(end, p + len);
                bytes = f.substr(start, p - start);
            } else {
                if (status & 0x80) {
                    running = status;
                    ++p;
                } else {
                    status = running;
                }
                if (!status) return fail("data byte without a status");
                const int data = ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 1 : 2;
                bytes.push_back(char(status));
                for (int i = 0; i < data && p < end; ++i) bytes.push_back(f[p++]);
            }
            events.push_back({tick, t, events.size(), bytes});
        }
        pos = end;
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });

    std::string track;
    uint64_t last = 0;
    for (const Event& e : events) {
        putVlq(track, e.tick - last);
        last = e.tick;
        track += e.bytes;
    }
    putVlq(track, endTick - last);
    track += std::string("\xFF\x2F\x00", 3);

    std::string out = "MThd";
    putBe(out, 6, 4);
    putBe(out, 0, 2);
    putBe(out, 1, 2);
    putBe(out, division, 2);
    out += "MTrk";
    putBe(out, uint32_t(track.size()), 4);
    out += track;
    std::ofstream o(argv[2], std::ios::binary);
    o.write(out.data(), std::streamsize(out.size()));
    return o ? 0 : fail(std::string("cannot write ") + argv[2]);
}
