// The software synthesizer's settings and keys in a device's table.
#pragma once
#include <memory>
#include <string>

#include "devices/audio/render_settings.h"
#include "devices/backend.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// `backend = "synth"`: `soundfont` and the render settings, whose gain is FluidSynth's
// synth.gain.
struct SynthSettings {
    static constexpr const char* Name = "synth";
    std::string soundfont;  // empty: soundfont_variable, else a system General MIDI SoundFont
    std::string soundfont_variable = {};  // SKQ_SOUNDFONT's, for a device that names none
    RenderSettings render = {.output = {}, .rate = RenderSettings{}.rate, .gain = 0.2};

    static const SettingKeys<SynthSettings>& keys() {
        static const SettingKeys<SynthSettings> keys = joinKeys<SynthSettings>({
            {textKey<SynthSettings>("soundfont", &SynthSettings::soundfont)},
            renderKeys<SynthSettings>(),
        });
        return keys;
    }
    // Where `output = auto` goes is decided at open, by the clock.
    static std::unique_ptr<MidiBackend> make(const DeviceClock& clock,
                                             const SynthSettings& settings, std::string& error);
    bool operator==(const SynthSettings&) const = default;
};

}  // namespace skq::devices
