/*
 * Judges a PCM WAV file by its header and its size on disk, without decoding samples. The first
 * bytes go through one chunk walk, which yields the format, the data offset and the declared
 * sizes. The wholeness test compares those sizes with the real one, while the progress figure
 * relies on the real size alone.
 */
#include "tools/render/wav_check.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace skq::render {

namespace {

constexpr size_t HeaderRead = 512;  // the fmt and data chunks of a PCM file come well before

// Little-endian, so the highest byte is folded in first: 44 AC 00 00 gives 0xAC44, 44100.
uint32_t le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::optional<uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return uint64_t(st.st_size);
}

// The header and the RIFF size it declares.
std::optional<WavFormat> parseHeader(const uint8_t* b, size_t n, uint32_t& riff_size) {
    if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        return std::nullopt;
    riff_size = le(b + 4, 4);
    WavFormat f;
    bool have_fmt = false;
    size_t at = 12;
    while (at + 8 <= n) {
        const uint32_t len = le(b + at + 4, 4);
        if (std::memcmp(b + at, "fmt ", 4) == 0) {
            // The 16 bytes read below must lie both inside the chunk and inside what was read.
            if (len < 16 || at + 8 + 16 > n) return std::nullopt;
            const uint8_t* p = b + at + 8;
            if (le(p, 2) != 1) return std::nullopt;  // PCM only
            f.rate_hz = le(p + 4, 4);
            f.frame_bytes = uint16_t(le(p + 12, 2));
            if (f.rate_hz == 0 || f.frame_bytes == 0) return std::nullopt;
            have_fmt = true;
        } else if (std::memcmp(b + at, "data", 4) == 0) {
            if (!have_fmt) return std::nullopt;
            f.data_offset = at + 8;
            f.data_bytes = len;
            return f;
        }
        // Chunks start on even offsets: a length of 5 moves on 8 + 5 + 1 = 14 bytes.
        at += 8 + uint64_t(len) + (len & 1);
    }
    return std::nullopt;
}

std::optional<WavFormat> readHeader(const std::string& path, uint32_t& riff_size) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::nullopt;
    std::array<uint8_t, HeaderRead> b{};
    const size_t n = std::fread(b.data(), 1, b.size(), f.get());
    return parseHeader(b.data(), n, riff_size);
}

}  // namespace

std::optional<WavFormat> readWavFormat(const std::string& path) {
    uint32_t riff = 0;
    return readHeader(path, riff);
}

bool wavIsWhole(const std::string& path) {
    uint32_t riff = 0;
    auto size = fileSize(path);
    auto f = size ? readHeader(path, riff) : std::nullopt;
    if (!f) return false;
    const uint64_t pad = f->data_bytes & 1;
    // RIFF counts all but its own first 8 bytes. With samples at 44 and 3 data bytes, the pad
    // makes 48, so RIFF must say 40. A chunk after the data fails this.
    return uint64_t(riff) + 8 == *size && f->data_offset + f->data_bytes + pad == *size &&
           f->data_bytes % f->frame_bytes == 0;
}

double wavSecondsWritten(const std::string& path) {
    auto f = readWavFormat(path);
    auto size = fileSize(path);
    if (!f || !size || *size < f->data_offset) return 0;
    // Integer division drops a frame only partly written: 176403 bytes at 4 a frame are 44100
    // frames.
    return double((*size - f->data_offset) / f->frame_bytes) / f->rate_hz;
}

}  // namespace skq::render
