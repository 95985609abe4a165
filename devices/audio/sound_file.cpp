#include "devices/audio/sound_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/audio_stdout.h"
#include "files/unique_fd.h"
#include "text/shown_text.h"

namespace skq::devices {

using namespace skq::files;

namespace {

constexpr size_t FrameBytes = 4;  // 16-bit stereo
constexpr uint64_t MaxWavDataBytes = 0xFFFFFFFFull - 64;

int libsndfileFormat(SoundFormat format) {
    switch (format) {
        case SoundFormat::Wav:
            return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        case SoundFormat::Flac:
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case SoundFormat::Ogg:
            return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    }
    return 0;
}

void putLe32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

}  // namespace

// The descriptor that libsndfile writes through (its virtual I/O). A file is written where
// libsndfile seeks. A stream is written once, in order: what libsndfile writes while it opens
// (the header) is held until the open is done, and a later write over bytes that have gone out
// (a header brought up to date) is dropped.
struct SoundFile::Sink {
    int fd = -1;
    UniqueFd owned;
    bool stream = false;
    bool holding = false;  // stream: the header is held
    std::string held;      // stream: the header, written out once the open is done
    int64_t position = 0;  // stream: where libsndfile believes it is
    int64_t sent = 0;      // stream: the bytes gone out
    int error = 0;         // errno of the first write that failed
    // libsndfile's Vorbis encoder, told of a failed write before it has counted a frame, sets up
    // its stream state again at sf_close over the state it holds, which is then never freed:
    // after a failure its writes are taken (and dropped), the failure kept in error.
    bool takeAfterFailure = false;

    // The bytes written before a write failed (all of them when none did).
    size_t writeAll(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor that does not wait (a pipe made non-blocking): wait here.
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            if (n <= 0) {
                if (error == 0) error = n == 0 ? EIO : errno;
                break;
            }
            done += size_t(n);
        }
        return done;
    }

    sf_count_t length() {
        if (stream) return std::max<int64_t>(sent + int64_t(held.size()), position);
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? sf_count_t(st.st_size) : -1;
    }

    sf_count_t seek(sf_count_t offset, int whence) {
        if (!stream) return ::lseek(fd, off_t(offset), whence);
        const int64_t base = whence == SEEK_CUR ? position : whence == SEEK_END ? length() : 0;
        if (base + offset < 0) return -1;
        return position = base + offset;
    }

    sf_count_t tell() { return stream ? position : ::lseek(fd, 0, SEEK_CUR); }

    sf_count_t read(void* data, sf_count_t size) {
        if (stream) return 0;
        for (;;) {
            const ssize_t n = ::read(fd, data, size_t(size));
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? 0 : n;
        }
    }

    sf_count_t write(const void* data, sf_count_t size) {
        const sf_count_t n = put(static_cast<const char*>(data), size);
        return error != 0 && takeAfterFailure ? size : n;
    }

    sf_count_t put(const char* bytes, sf_count_t size) {
        if (!stream) return sf_count_t(writeAll(bytes, size_t(size)));
        if (holding) {
            const size_t at = size_t(position);
            if (held.size() < at + size_t(size)) held.resize(at + size_t(size));
            std::memcpy(held.data() + at, bytes, size_t(size));
            position += size;
            return size;
        }
        if (position > sent) {  // a stream has no holes
            if (error == 0) error = ESPIPE;
            return 0;
        }
        // What lies over bytes gone out is dropped; the rest goes out.
        const int64_t dropped = std::min<int64_t>(sent - position, size);
        const size_t out = writeAll(bytes + dropped, size_t(size - dropped));
        sent += int64_t(out);
        position += dropped + int64_t(out);
        return dropped + sf_count_t(out);
    }

    // The header held while libsndfile opened, written out. A WAV header's sizes are those of a
    // stream whose end is not known: the data chunk's header is the last 8 bytes before the
    // samples.
    bool release(SoundFormat format) {
        holding = false;
        if (format == SoundFormat::Wav && held.size() >= 44 && held.compare(0, 4, "RIFF") == 0 &&
            held.compare(held.size() - 8, 4, "data") == 0) {
            putLe32(held, 4, uint32_t(WavStreamDataBytes + held.size() - 8));
            putLe32(held, held.size() - 4, WavStreamDataBytes);
        }
        const size_t out = writeAll(held.data(), held.size());
        sent += int64_t(out);
        held.clear();
        return error == 0;
    }

    static SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void* s) { return static_cast<Sink*>(s)->length(); };
        v.seek = [](sf_count_t offset, int whence, void* s) {
            return static_cast<Sink*>(s)->seek(offset, whence);
        };
        v.read = [](void* data, sf_count_t size, void* s) {
            return static_cast<Sink*>(s)->read(data, size);
        };
        v.write = [](const void* data, sf_count_t size, void* s) {
            return static_cast<Sink*>(s)->write(data, size);
        };
        v.tell = [](void* s) { return static_cast<Sink*>(s)->tell(); };
        return v;
    }
};

struct SoundFile::Encoder {
    SNDFILE* file = nullptr;
    sf_count_t dataStart = 0;  // where the samples begin (the header's end)

    ~Encoder() { close(); }
    // libsndfile's result: 0 when the file was finished.
    int close() { return file ? sf_close(std::exchange(file, nullptr)) : 0; }
};

SoundFile::SoundFile() = default;

SoundFile::~SoundFile() {
    finish();
}

bool SoundFile::isOpen() const {
    return bool(sink_);
}

bool SoundFile::isStream() const {
    return sink_ && sink_->stream;
}

bool SoundFile::open(const std::string& path, SoundFormat format, uint32_t rate,
                     const std::string& who, std::string& error) {
    finish();
    auto sink = std::make_unique<Sink>();
    if (path == StandardOutputPath) {
        sink->fd = audioStandardOutput();
    } else {
        // rw-r--r-- at most, however lax the umask. Opening a FIFO waits for its reader; the
        // signals that end the program interrupt the wait (their handlers do not restart it),
        // and then it ends, so that the signal is acted on.
        sink->owned.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!sink->owned && errno == EINTR) {
            error = who + ": waiting for a reader of " + shownText(path, std::string::npos) +
                    " was interrupted by a signal";
            return false;
        }
        if (!sink->owned) {
            error = who + ": cannot write " + shownText(path, std::string::npos) + ": " +
                    std::strerror(errno);
            return false;
        }
        sink->fd = sink->owned.get();
    }
    sink->stream = ::lseek(sink->fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
    sink->takeAfterFailure = format == SoundFormat::Ogg;
    sink->holding = sink->stream;

    format_ = format;
    rate_ = rate;
    frames_ = headerFrames_ = 0;
    failed_ = false;
    failedErrno_ = 0;
    auto encoder = std::make_unique<Encoder>();
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 2;
    info.format = libsndfileFormat(format);
    SF_VIRTUAL_IO io = Sink::io();
    encoder->file = sf_open_virtual(&io, SFM_WRITE, &info, sink.get());
    if (!encoder->file && sink->error == 0) {
        error = who + ": cannot write " + shownText(path, std::string::npos) + ": " +
                sf_strerror(nullptr);
        return false;
    }
    if (encoder->file) encoder->dataStart = sink->tell();
    if (sink->stream) (void)sink->release(format);
    // A header that cannot be written fails the first write of audio, as any write does.
    if (sink->error != 0 || !encoder->file) {
        failed_ = true;
        failedErrno_ = sink->error != 0 ? sink->error : EIO;
    }
    sink_ = std::move(sink);
    encoder_ = std::move(encoder);
    return true;
}

bool SoundFile::write(const int16_t* interleaved, size_t frames) {
    if (!sink_) return false;
    if (failed_) {
        errno = failedErrno_;
        return false;
    }
    if (format_ == SoundFormat::Wav && (frames_ + frames) * FrameBytes > MaxWavDataBytes) {
        errno = EFBIG;
        return false;
    }
    const sf_count_t written = sf_writef_short(encoder_->file, interleaved, sf_count_t(frames));
    frames_ += uint64_t(std::max<sf_count_t>(written, 0));
    if (written < sf_count_t(frames) || sink_->error != 0) {
        failed_ = true;
        failedErrno_ = sink_->error != 0 ? sink_->error : EIO;
        if (format_ == SoundFormat::Wav && !sink_->stream) {
            // The header counts only the whole frames that are in the file, and a frame cut short
            // is taken off again where the file system lets it.
            const off_t whole = off_t(encoder_->dataStart + sf_count_t(frames_ * FrameBytes));
            struct stat st {};
            if (::fstat(sink_->fd, &st) == 0 && st.st_size > whole)
                (void)::ftruncate(sink_->fd, whole);
            sf_command(encoder_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        }
        errno = failedErrno_;
        return false;
    }
    if (format_ == SoundFormat::Wav && !sink_->stream && frames_ - headerFrames_ >= rate_) {
        headerFrames_ = frames_;
        sf_command(encoder_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        if (sink_->error != 0) {
            failed_ = true;
            failedErrno_ = errno = sink_->error;
            return false;
        }
    }
    return true;
}

bool SoundFile::finish() {
    if (!sink_) return true;
    const int closed = encoder_->close();
    encoder_.reset();
    bool ok = !failed_ && closed == 0 && sink_->error == 0;
    const int why = failed_ ? failedErrno_ : sink_->error;
    ok = sink_->owned.close() && ok;
    sink_.reset();
    if (!ok && why != 0) errno = why;
    return ok;
}

}  // namespace skq::devices
