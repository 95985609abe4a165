// The software synthesizer backend: FluidSynth with a General MIDI SoundFont, rendered in step
// with the machine clock into live audio or a sound file.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devices/audio/audio_output.h"
#include "devices/backend.h"
#include "devices/synth/synth_settings.h"

namespace skq::devices {

// The rate and gain of a synth whose `rate` and `gain` are not set.
constexpr uint32_t SynthSampleRate = OutputSampleRate;
constexpr double SynthGain = 0.2;
// clang before 15 cannot make the settings' std::string in a constant expression.
#if !defined(__clang__) || __clang_major__ >= 15
static_assert(SynthSettings{}.render.rate == SynthSampleRate &&
              SynthSettings{}.render.gain == SynthGain);
#endif
// The release tail rendered at close stops at silence, and after 2 s at the latest (these
// frames at the synth's default rate).
constexpr uint32_t SynthMaxTailFrames = 2 * SynthSampleRate;
// The file that `output = auto` writes, in the current folder, when there is no live audio.
constexpr const char* AutoFileName = "skq-synth.wav";

struct SynthOptions {
    std::string soundfont;         // the file to load
    std::string soundfont_source;  // who named it: "soundfont", "SKQ_SOUNDFONT" or "system"
};

// The synth's SoundFont: `soundfont`, else SKQ_SOUNDFONT, else the first existing of the
// system's General MIDI SoundFonts. Nothing, with one line in error, when none is found.
std::optional<SynthOptions> synthOptions(const SynthSettings& settings, std::string& error);

// The synth of a device on clock, which decides where `output = auto` goes.
std::unique_ptr<MidiBackend> makeSynthBackend(const DeviceClock& clock,
                                              const SynthSettings& settings, std::string& error);

}  // namespace skq::devices
