// The wavetable synthesizer's settings and keys in a device's table.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "devices/audio/render_settings.h"
#include "devices/backend.h"
#include "devices/patch_settings.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// The sample memory a wavetable device's table may give it: 64 KiB to 256 MiB.
constexpr uint32_t MinWavetableMemoryKib = 64;
constexpr uint32_t MaxWavetableMemoryKib = 256 * 1024;

// `backend = "wavetable"`: the render settings, whose gain is FluidSynth's synth.gain;
// `memory_kib`, its sample memory, which the patches it holds share; the patch settings. A
// device of it whose table names no `library` takes the kit's SoundFont patch library.
struct WavetableSettings {
    static constexpr const char* Name = "wavetable";
    static constexpr const char* DefaultLibrary = "GMWAVE.KRL";
    RenderSettings render = {.output = {}, .rate = RenderSettings{}.rate, .gain = 0.2};
    uint32_t memory_kib = 4096;
    PatchSettings patches = {.block_size = 4096, .hold_blocks = 4};
    std::string library = {};  // the device's `library`, named where the sound goes is said

    static const SettingKeys<WavetableSettings>& keys() {
        static const SettingKeys<WavetableSettings> keys = joinKeys<WavetableSettings>({
            renderKeys<WavetableSettings>(),
            {integerKey<WavetableSettings>("memory_kib", &WavetableSettings::memory_kib,
                                           MinWavetableMemoryKib, MaxWavetableMemoryKib)},
            patchKeys<WavetableSettings>(),
        });
        return keys;
    }
    static std::unique_ptr<MidiBackend> make(const DeviceClock& clock,
                                             const WavetableSettings& settings, std::string& error);
    bool operator==(const WavetableSettings&) const = default;
};

}  // namespace skq::devices
