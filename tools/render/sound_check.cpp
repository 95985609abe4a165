#include "tools/render/sound_check.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace skq::render {

namespace {

struct SoundCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundReader = std::unique_ptr<SNDFILE, SoundCloser>;

// A plain file opened for reading through libsndfile, or nothing; st tells its size. By its
// descriptor: libsndfile keeps a name of at most 1024 bytes, and a FIFO is never waited for.
SoundReader openSound(const std::string& path, SF_INFO& info, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    info = SF_INFO{};
    SNDFILE* f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!f) ::close(fd);
    return SoundReader(f);
}

int libsndfileMajor(devices::SoundFormat format) {
    switch (format) {
        case devices::SoundFormat::Wav:
            return SF_FORMAT_WAV;
        case devices::SoundFormat::Flac:
            return SF_FORMAT_FLAC;
        case devices::SoundFormat::Ogg:
            return SF_FORMAT_OGG;
    }
    return 0;
}

// The bytes of one sample of a PCM subformat, 0 for another.
int sampleBytes(int subformat) {
    switch (subformat) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
    }
    return 0;
}

// The size of a RIFF chunk (four-character id) as the file's header gives it, or nothing.
std::optional<uint64_t> chunkSize(SNDFILE* f, const char* id) {
    SF_CHUNK_INFO wanted{};
    std::memcpy(wanted.id, id, 4);
    wanted.id_size = 4;
    SF_CHUNK_ITERATOR* at = sf_get_chunk_iterator(f, &wanted);
    SF_CHUNK_INFO got{};
    if (!at || sf_get_chunk_size(at, &got) != SF_ERR_NO_ERROR) return std::nullopt;
    return got.datalen;
}

// Up to max_bytes of the end of the plain file at path (all of it when shorter), and with the
// first bytes of it in head when asked; nothing when it cannot be read.
std::optional<std::string> fileTail(const std::string& path, size_t max_bytes, std::string* head) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> tail;
    auto readAt = [&](std::string& into, size_t bytes, off_t at) {
        into.resize(bytes);
        const ssize_t n = ::pread(fd, into.data(), bytes, at);
        into.resize(n > 0 ? size_t(n) : 0);
    };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const size_t size = size_t(st.st_size), bytes = std::min(size, max_bytes);
        tail.emplace();
        readAt(*tail, bytes, off_t(size - bytes));
        if (head) readAt(*head, std::min<size_t>(size, 64), 0);
    }
    ::close(fd);
    return tail;
}

// Whether the last page of an Ogg stream ends it (its header's end-of-stream flag).
bool oggEnded(const std::string& path) {
    const auto tail = fileTail(path, 65536, nullptr);
    if (!tail) return false;
    const size_t page = tail->rfind("OggS");
    return page != std::string::npos && page + 5 < tail->size() &&
           (static_cast<unsigned char>((*tail)[page + 5]) & 0x04) != 0;
}

// FLAC's CRC-8 of a frame header (polynomial x^8 + x^2 + x + 1).
uint8_t flacCrc8(const unsigned char* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Of a FLAC file that is still being written, whose header does not tell its length yet: the
// seconds before the last frame whose header is there. libsndfile cannot tell them, and to decode
// the whole file at each look would cost more than the render; a frame header is small.
std::optional<double> flacSecondsSoFar(const std::string& path) {
    std::string head;
    const auto tail = fileTail(path, 65536, &head);
    // "fLaC", then STREAMINFO: its sample rate is the 20 bits at byte 18.
    if (!tail || head.size() < 42 || head.compare(0, 4, "fLaC") != 0) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    const uint32_t rate = (uint32_t(h[18]) << 12) | (uint32_t(h[19]) << 4) | (h[20] >> 4);
    if (rate == 0) return std::nullopt;
    const auto* t = reinterpret_cast<const unsigned char*>(tail->data());
    const size_t n = tail->size();
    for (size_t at = n < 2 ? 0 : n - 2; at-- > 0;) {
        if (t[at] != 0xFF || (t[at + 1] & 0xFE) != 0xF8 || at + 6 > n) continue;
        const bool variable = t[at + 1] & 1;
        const unsigned size_code = t[at + 2] >> 4, rate_code = t[at + 2] & 0xF;
        if (size_code == 0 || rate_code == 15 || (t[at + 3] & 1)) continue;
        // The frame or sample number, coded as UTF-8 is (up to 7 bytes, 36 bits).
        size_t p = at + 4;
        uint64_t number = t[p];
        int more = 0;
        if (number >= 0xFE) continue;
        for (unsigned mask = 0x80; number & mask; mask >>= 1) ++more;
        if (more == 1) continue;
        if (more > 0) number &= (0x7Fu >> more);
        if (more > 0) --more;
        for (++p; more > 0; --more, ++p) {
            if (p >= n || (t[p] & 0xC0) != 0x80) break;
            number = (number << 6) | (t[p] & 0x3F);
        }
        if (more > 0) continue;
        uint32_t block = size_code == 1   ? 192
                         : size_code <= 5 ? 576u << (size_code - 2)
                         : size_code >= 8 ? 256u << (size_code - 8)
                                          : 0;
        if (size_code == 6 && p < n) block = t[p++] + 1u;
        if (size_code == 7 && p + 1 < n) {
            block = ((uint32_t(t[p]) << 8) | t[p + 1]) + 1;
            p += 2;
        }
        p += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
        if (block == 0 || p >= n || flacCrc8(t + at, p - at) != t[p]) continue;
        const uint64_t samples = variable ? number : number * block;
        return double(samples) / rate;
    }
    return std::nullopt;
}

}  // namespace

bool soundIsWhole(const std::string& path, devices::SoundFormat format) {
    SF_INFO info{};
    struct stat st {};
    SoundReader f = openSound(path, info, st);
    if (!f || (info.format & SF_FORMAT_TYPEMASK) != libsndfileMajor(format) || info.channels <= 0 ||
        info.frames < 0 || info.frames == SF_COUNT_MAX)
        return false;
    if (format == devices::SoundFormat::Wav) {
        const auto riff = chunkSize(f.get(), "RIFF"), data = chunkSize(f.get(), "data");
        const int bytes = sampleBytes(info.format & SF_FORMAT_SUBMASK);
        if (!riff || !data || bytes == 0 || *riff + 8 != uint64_t(st.st_size) ||
            *data != uint64_t(info.frames) * uint64_t(info.channels) * uint64_t(bytes))
            return false;
    } else if (info.frames == 0) {
        // An Ogg file of no audio is finished once its last page ends the stream; a FLAC
        // file's length 0 is that of a stream, never a finished file's.
        return format == devices::SoundFormat::Ogg && oggEnded(path);
    }
    if (info.frames == 0) return true;
    // The last frame decodes: nothing of the file is cut off.
    std::unique_ptr<short[]> frame(new short[size_t(info.channels)]);
    if (sf_seek(f.get(), info.frames - 1, SEEK_SET) != info.frames - 1 ||
        sf_readf_short(f.get(), frame.get(), 1) != 1)
        return false;
    // An Ogg stream cut at a page's end reads well to there; only its last page says that it
    // ended, and libsndfile's log says when that mark is missing.
    if (format != devices::SoundFormat::Ogg) return true;
    std::string log(16384, '\0');
    sf_command(f.get(), SFC_GET_LOG_INFO, log.data(), int(log.size()));
    for (char& c : log) c = char(std::tolower(static_cast<unsigned char>(c)));
    return log.find("end-of-stream") == std::string::npos;
}

std::optional<double> soundSeconds(const std::string& path) {
    SF_INFO info{};
    struct stat st {};
    SoundReader f = openSound(path, info, st);
    if (f && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && info.frames == SF_COUNT_MAX)
        return flacSecondsSoFar(path);
    if (!f || info.samplerate <= 0 || info.frames < 0 || info.frames == SF_COUNT_MAX)
        return std::nullopt;
    return double(info.frames) / info.samplerate;
}

}  // namespace skq::render
