// Prints the length of a 16-bit PCM WAV file and the length of the music in it, that is up to
// the end of the last frame with a sample above the silence level, both in seconds:
//   wav_length FILE.wav [LEVEL]     LEVEL: the largest sample value still taken for silence
//                                   (default 32, about -60 dBFS; dither stays below it)
// The benchmarks use it to compare renders by the music they hold, not by their trailing silence.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wav_length FILE.wav [LEVEL]\n");
        return 2;
    }
    const int level = argc > 2 ? std::atoi(argv[2]) : 32;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "%s: not a WAV file\n", argv[1]);
        return 1;
    }
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t dataBytes = 0;
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint32_t size = le32(&file[pos + 4]);
        const size_t body = pos + 8;
        const size_t have = std::min<size_t>(size, file.size() - body);
        if (std::memcmp(&file[pos], "fmt ", 4) == 0 && have >= 16) {
            channels = le16(&file[body + 2]);
            rate = le32(&file[body + 4]);
            bits = le16(&file[body + 14]);
        } else if (std::memcmp(&file[pos], "data", 4) == 0) {
            data = &file[body];
            dataBytes = have;  // a header not yet rewritten may understate or overstate it
        }
        pos = body + size + (size & 1);
    }
    if (!data || bits != 16 || channels == 0 || rate == 0) {
        std::fprintf(stderr, "%s: not a 16-bit PCM WAV file\n", argv[1]);
        return 1;
    }
    const size_t frameBytes = size_t(channels) * 2;
    const size_t frames = dataBytes / frameBytes;
    size_t lastLoud = 0;  // frames up to and including the last loud one
    for (size_t f = frames; f > 0 && lastLoud == 0; --f) {
        const unsigned char* frame = data + (f - 1) * frameBytes;
        for (uint16_t c = 0; c < channels; ++c) {
            const int v = int16_t(le16(frame + 2 * c));
            if (v > level || v < -level) {
                lastLoud = f;
                break;
            }
        }
    }
    std::printf("%.3f %.3f\n", double(frames) / rate, double(lastLoud) / rate);
    return 0;
}
