// Where a rendering backend's audio goes, as its `output` setting or SKQ_OUTPUT names it: read
// once with the device file, and kept in the device's render settings.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "devices/audio/sound_format.h"

namespace skq::devices {

// Audio: live through the sound server (PulseAudio, else an audio driver); Jack: live as a JACK
// client; File: a sound file of any format, WAV, FLAC or Ogg Vorbis.
enum class OutputMode { Auto, Audio, Jack, File, None };

struct OutputChoice {
    OutputMode mode = OutputMode::Auto;
    std::string file_path;  // File: the file, or "-" for standard output
    SoundFormat format = SoundFormat::Wav;

    // Whether the output writes to standard output.
    bool toStandardOutput() const {
        return mode == OutputMode::File && file_path == StandardOutputPath;
    }
    bool operator==(const OutputChoice&) const = default;
};

// An output setting: auto (also empty), audio, jack, none, FORMAT:PATH (wav, flac or ogg; PATH "-"
// is standard output), or a PATH whose extension names the format. Nothing, with why set to one
// line that shows the text (`"x.mp3" is none of ...`), when it is none of them.
std::optional<OutputChoice> parseOutputChoice(std::string_view text, std::string& why);

// The setting that parseOutputChoice reads as choice: "auto", "audio", "jack", "none" or
// FORMAT:PATH.
std::string outputText(const OutputChoice& choice);

}  // namespace skq::devices
