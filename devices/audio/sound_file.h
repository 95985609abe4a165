// A 16-bit stereo sound file written through libsndfile: WAV, FLAC or Ogg Vorbis, into a file or
// as a stream (standard output, a pipe, a FIFO).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/audio/sound_format.h"

namespace skq::devices {

// The data size that a WAV stream's header gives, whose end is not known when it is written:
// the value sox writes and reads as "not specified"; ffmpeg reads to the end of the stream.
constexpr uint32_t WavStreamDataBytes = 0x7FFFF000;

// A WAV file's header is brought up to date after every second of audio written, so that a run
// that is killed still leaves a playable file with everything up to the last update; a FLAC or
// Ogg file is whole only once finished. A stream keeps the header it began with (a WAV one of
// unknown length). Writes are retried when a signal interrupts them; after a write fails (a full
// disk) a WAV header counts only the whole frames in the file, and nothing more is written.
class SoundFile {
  public:
    SoundFile();
    ~SoundFile();
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    // path "-" is standard output (audioStandardOutput()). False, with one line in error that
    // begins with who, when the file cannot be made or a signal ended the wait for a FIFO's
    // reader; a header that cannot be written fails the first write instead, as any write does.
    [[nodiscard]] bool open(const std::string& path, SoundFormat format, uint32_t rate,
                            const std::string& who, std::string& error);
    bool isOpen() const;
    // Whether the file is a stream: nothing written can be written again.
    bool isStream() const;
    // All the frames, or false (errno says why).
    [[nodiscard]] bool write(const int16_t* interleaved, size_t frames);
    // The file finished (the encoder flushed, the header brought up to date) and closed; false
    // when anything went wrong, with errno set when a write was what failed.
    bool finish();

  private:
    struct Sink;
    struct Encoder;

    std::unique_ptr<Sink> sink_;
    std::unique_ptr<Encoder> encoder_;
    SoundFormat format_ = SoundFormat::Wav;
    uint32_t rate_ = 0;
    uint64_t frames_ = 0;  // whole frames written
    uint64_t headerFrames_ = 0;
    bool failed_ = false;
    int failedErrno_ = 0;
};

}  // namespace skq::devices
