#include "tools/render/sound_check.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace skq::render {

namespace {

struct SoundCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundReader = std::unique_ptr<SNDFILE, SoundCloser>;

// A plain file opened for reading through libsndfile, or nothing.
SoundReader openSound(const std::string& path, SF_INFO& info) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    info = SF_INFO{};
    return SoundReader(sf_open(path.c_str(), SFM_READ, &info));
}

int libsndfileMajor(driver::SoundFormat format) {
    switch (format) {
        case driver::SoundFormat::Wav:
            return SF_FORMAT_WAV;
        case driver::SoundFormat::Flac:
            return SF_FORMAT_FLAC;
        case driver::SoundFormat::Ogg:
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

}  // namespace

bool soundIsWhole(const std::string& path, driver::SoundFormat format) {
    SF_INFO info{};
    SoundReader f = openSound(path, info);
    if (!f || (info.format & SF_FORMAT_TYPEMASK) != libsndfileMajor(format) || info.channels <= 0 ||
        info.frames < 0 || info.frames == SF_COUNT_MAX)
        return false;
    if (format == driver::SoundFormat::Wav) {
        struct stat st {};
        const auto riff = chunkSize(f.get(), "RIFF"), data = chunkSize(f.get(), "data");
        const int bytes = sampleBytes(info.format & SF_FORMAT_SUBMASK);
        if (::stat(path.c_str(), &st) != 0 || !riff || !data || bytes == 0 ||
            *riff + 8 != uint64_t(st.st_size) ||
            *data != uint64_t(info.frames) * uint64_t(info.channels) * uint64_t(bytes))
            return false;
    } else if (info.frames == 0) {
        return false;  // a stream's length, never a finished file's
    }
    if (info.frames == 0) return true;
    // The last frame decodes: nothing of the file is cut off.
    std::unique_ptr<short[]> frame(new short[size_t(info.channels)]);
    if (sf_seek(f.get(), info.frames - 1, SEEK_SET) != info.frames - 1 ||
        sf_readf_short(f.get(), frame.get(), 1) != 1)
        return false;
    // An Ogg stream cut at a page's end reads well to there; only its last page says that it
    // ended, and libsndfile's log says when that mark is missing.
    if (format != driver::SoundFormat::Ogg) return true;
    std::string log(16384, '\0');
    sf_command(f.get(), SFC_GET_LOG_INFO, log.data(), int(log.size()));
    for (char& c : log) c = char(std::tolower(static_cast<unsigned char>(c)));
    return log.find("end-of-stream") == std::string::npos;
}

std::optional<double> soundSeconds(const std::string& path) {
    SF_INFO info{};
    SoundReader f = openSound(path, info);
    if (!f || info.samplerate <= 0 || info.frames < 0 || info.frames == SF_COUNT_MAX)
        return std::nullopt;
    return double(info.frames) / info.samplerate;
}

}  // namespace skq::render
