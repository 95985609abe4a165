// The capture backend's settings and keys in a device's table.
#pragma once
#include <memory>
#include <string>

#include "devices/backend.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// `backend = "capture"`: `capture` names the text log, `smf` the MIDI file.
struct CaptureSettings {
    static constexpr const char* Name = "capture";
    std::string log_path;  // empty: no text log
    std::string smf_path;  // empty: no MIDI file

    static const SettingKeys<CaptureSettings>& keys() {
        static const SettingKeys<CaptureSettings> keys = {
            textKey<CaptureSettings>("capture", &CaptureSettings::log_path),
            textKey<CaptureSettings>("smf", &CaptureSettings::smf_path),
        };
        return keys;
    }
    // Stamped with host time on the real clock, with machine time on the virtual one.
    static std::unique_ptr<MidiBackend> make(const DeviceClock& clock,
                                             const CaptureSettings& settings, std::string& error);
    bool operator==(const CaptureSettings&) const = default;
};

}  // namespace skq::devices
