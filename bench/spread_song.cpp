// Writes a Standard MIDI File of a given number of channel messages spread evenly over a given
// number of seconds, to see what grows with a song's length rather than with its size:
//   spread_song MESSAGES SECONDS OUT.mid [TRACKS]
// Notes (a Note On, then a Note On of velocity 0) on one channel per track, in running status,
// at 120 quarter notes per minute with 96 ticks per quarter note (192 song timer calls per
// second). TRACKS (default 8) share the messages; each track stays below one segment as long as
// MESSAGES / TRACKS is below 20,000.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void vlq(std::string& out, uint32_t v) {
    char buf[5];
    int n = 0;
    buf[n++] = char(v & 0x7F);
    while (v >>= 7) buf[n++] = char(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(buf[--n]);
}

void be(std::string& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: spread_song MESSAGES SECONDS OUT.mid [TRACKS]\n");
        return 2;
    }
    const long messages = std::atol(argv[1]);
    const double seconds = std::atof(argv[2]);
    const int tracks = argc > 4 ? std::atoi(argv[4]) : 8;
    if (messages < 2 || seconds <= 0 || tracks < 1 || tracks > 16) {
        std::fprintf(stderr, "spread_song: bad arguments\n");
        return 2;
    }
    constexpr int Division = 96;
    const double ticks = seconds * 2 * Division;  // 500000 us per quarter note
    std::string file = "MThd";
    be(file, 6, 4);
    be(file, 1, 2);
    be(file, uint32_t(tracks), 2);
    be(file, Division, 2);
    const long per = messages / tracks;
    for (int n = 0; n < tracks; ++n) {
        std::string t;
        if (n == 0) t += std::string("\x00\xFF\x51\x03\x07\xA1\x20", 7);
        const auto status = char(0x90 | (n == 9 ? 10 : n));
        uint32_t last = 0;
        for (long i = 0; i < per; ++i) {
            const auto tick = uint32_t(double(i) * ticks / double(per));
            vlq(t, tick - last);
            last = tick;
            if (i == 0) t.push_back(status);
            const auto key = char(36 + (i / 2) % 48);
            t.push_back(key);
            t.push_back(i % 2 == 0 ? char(0x40) : char(0));
        }
        vlq(t, uint32_t(ticks) - last);
        t += std::string("\xFF\x2F\x00", 3);
        file += "MTrk";
        be(file, uint32_t(t.size()), 4);
        file += t;
    }
    FILE* f = std::fopen(argv[3], "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "spread_song: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
