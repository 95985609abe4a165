// What skq-render needs to know of a WAV file: whether it is whole, and how much audio a file
// that is still being written holds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace skq::render {

struct WavFormat {
    uint32_t rate_hz = 0;
    uint16_t frame_bytes = 0;  // bytes of one frame of every channel
    uint64_t data_offset = 0;  // where the samples begin
    uint64_t data_bytes = 0;   // as the data chunk's header says
};

// The format of a RIFF/WAVE file from its header: nothing when the file is missing, shorter
// than its header, or not a PCM WAV file. The data size is whatever the header says now.
std::optional<WavFormat> readWavFormat(const std::string& path);

// Whole: a valid RIFF/WAVE header whose RIFF size and data chunk size match the file size.
bool wavIsWhole(const std::string& path);

// Seconds of audio in a file being written, from its size and its header's format; 0 before
// the header is there.
double wavSecondsWritten(const std::string& path);

}  // namespace skq::render
