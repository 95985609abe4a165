// Where a rendering backend's audio goes, as its `output` setting or SKQ_OUTPUT names it.
#pragma once
#include <optional>
#include <string>

#include "devices/audio/sound_format.h"

namespace skq::driver {

// Wav: a sound file of any format, WAV, FLAC or Ogg Vorbis.
enum class OutputMode { Auto, Audio, Wav, None };

struct OutputChoice {
    OutputMode mode = OutputMode::Auto;
    std::string wav_path;  // Wav: the file, or "-" for standard output
    SoundFormat format = SoundFormat::Wav;
};

// The `output` setting (empty is auto), overridden by SKQ_OUTPUT: auto, audio, none,
// FORMAT:PATH (wav, flac or ogg; PATH "-" is standard output), or a PATH whose extension names
// the format. Nothing, with one line in error that begins with who, when it is none of them.
std::optional<OutputChoice> outputChoice(const std::string& configured, const std::string& who,
                                         std::string& error);

// Whether the output writes to standard output.
inline bool toStandardOutput(const OutputChoice& choice) {
    return choice.mode == OutputMode::Wav && choice.wav_path == StandardOutputPath;
}

}  // namespace skq::driver
