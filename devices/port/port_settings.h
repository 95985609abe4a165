// The raw MIDI port backend's settings and keys in a device's table.
#pragma once
#include <memory>
#include <string>

#include "devices/backend.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// `backend = "port"`: `port` names the raw MIDI device or FIFO.
struct PortSettings {
    static constexpr const char* Name = "port";
    std::string port;

    static const SettingKeys<PortSettings>& keys() {
        static const SettingKeys<PortSettings> keys = {
            textKey<PortSettings>("port", &PortSettings::port),
        };
        return keys;
    }
    static std::unique_ptr<MidiBackend> make(const DeviceClock& clock, const PortSettings& settings,
                                             std::string& error);
    bool operator==(const PortSettings&) const = default;
};

}  // namespace skq::devices
