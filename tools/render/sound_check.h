// What skq-render needs to know of a sound file, as libsndfile reads it: whether it is whole, and
// how much audio a file that is still being written holds.
#pragma once
#include <optional>
#include <string>

#include "devices/audio/sound_format.h"

namespace skq::render {

// Whole: libsndfile reads path as a file of format whose length is known and whose last frame is
// there; of a WAV file the RIFF size also matches the file's size and the data chunk's size the
// frames it holds.
bool soundIsWhole(const std::string& path, devices::SoundFormat format);

// Seconds of audio in path: of a WAV file that is being written up to its header's last update,
// of an Ogg file up to its last page. Nothing when path is no sound file or does not tell its
// length yet (a FLAC file before it is finished).
std::optional<double> soundSeconds(const std::string& path);

}  // namespace skq::render
