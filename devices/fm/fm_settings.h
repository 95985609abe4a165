// The FM synthesizer's settings and keys in a device's table.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "devices/audio/render_settings.h"
#include "devices/backend.h"
#include "devices/patch_settings.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// The FM synthesizer's voices.
constexpr int16_t FmVoices = 18;

// `backend = "fm"`: the render settings, whose gain is a linear factor on the engine's samples
// (1: as they come), and the patch settings. A device of it whose table names no `library` or
// `tones` takes the kit's FM patch library and the engine's voices.
struct FmSettings {
    static constexpr const char* Name = "fm";
    static constexpr const char* DefaultLibrary = "GENMIDI.KRL";
    static constexpr int16_t DefaultTones = FmVoices;
    RenderSettings render;
    PatchSettings patches = {.block_size = 16, .hold_blocks = 4};
    std::string library = {};  // the device's `library`, named where the sound goes is said

    static const SettingKeys<FmSettings>& keys() {
        static const SettingKeys<FmSettings> keys =
            joinKeys<FmSettings>({renderKeys<FmSettings>(), patchKeys<FmSettings>()});
        return keys;
    }
    static std::unique_ptr<MidiBackend> make(const DeviceClock& clock, const FmSettings& settings,
                                             std::string& error);
    bool operator==(const FmSettings&) const = default;
};

}  // namespace skq::devices
