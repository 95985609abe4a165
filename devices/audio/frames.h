// Stereo frames as the rendering backends make them: the rate of a backend whose `rate` is not
// set, and the levels below which a frame is silence.
#pragma once
#include <cstdint>

namespace skq::devices {

// The sample rate of a backend whose `rate` is not set.
constexpr uint32_t OutputSampleRate = 44100;
// Below this level a 16-bit sample is dither, not sound.
constexpr int SilentS16 = 4;
constexpr float SilentFloat = 4.0f / 32768.0f;

}  // namespace skq::devices
