// Prints how far below the music of one 16-bit PCM WAV file another differs from it:
//   wav_difference REFERENCE.wav OTHER.wav
// One line: the difference in dB (the energy of the sample-by-sample difference against the
// energy of REFERENCE; a frame only one file has counts against the other's silence), or
// "identical", then the frames of each. Exit status 0, or 2 when a file is not a 16-bit WAV.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The samples of the data chunk, or nothing when the file is no 16-bit PCM WAV.
std::optional<std::vector<int16_t>> samples(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    bool pcm16 = false;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = le32(&file[at + 4]);
        const size_t body = at + 8;
        const size_t left = file.size() - body;
        if (std::memcmp(&file[at], "fmt ", 4) == 0 && size >= 16 && left >= 16)
            pcm16 = file[body] == 1 && file[body + 14] == 16;
        if (std::memcmp(&file[at], "data", 4) == 0 && pcm16) {
            const size_t n = std::min<size_t>(size, left) / 2;
            std::vector<int16_t> out(n);
            std::memcpy(out.data(), &file[body], n * 2);
            return out;
        }
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wav_difference REFERENCE.wav OTHER.wav\n");
        return 2;
    }
    const auto a = samples(argv[1]), b = samples(argv[2]);
    if (!a || !b) {
        std::fprintf(stderr, "%s: not a 16-bit PCM WAV file\n", !a ? argv[1] : argv[2]);
        return 2;
    }
    double music = 0, difference = 0;
    for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        const double x = i < a->size() ? (*a)[i] : 0, y = i < b->size() ? (*b)[i] : 0;
        music += x * x;
        difference += (x - y) * (x - y);
    }
    if (difference == 0)
        std::printf("identical");
    else
        std::printf("%.1f", music > 0 ? 10 * std::log10(difference / music) : 0.0);
    std::printf(" %zu %zu\n", a->size() / 2, b->size() / 2);
    return 0;
}
