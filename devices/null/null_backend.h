// The null backend: drops what it is sent and needs nothing, so a device file always has a
// backend that runs without hardware.
#pragma once
#include <memory>
#include <string>

#include "devices/backend.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// `backend = "null"`: no keys.
struct NullSettings {
    static constexpr const char* Name = "null";
    static const SettingKeys<NullSettings>& keys() {
        static const SettingKeys<NullSettings> none;
        return none;
    }
    static std::unique_ptr<MidiBackend> make(const DeviceClock& clock, const NullSettings& settings,
                                             std::string& error);
    bool operator==(const NullSettings&) const = default;
};

}  // namespace skq::devices
