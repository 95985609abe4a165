// The JACK MIDI backend's settings and keys in a device's table.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devices/backend.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// `backend = "jack"`: a client of a JACK server with one MIDI output port. `connect` names the
// ports it connects its own to at open ("CLIENT:PORT", one or a list); `server` the server
// (empty: JACK's default, JACK_DEFAULT_SERVER or "default").
struct JackSettings {
    static constexpr const char* Name = "jack";
    std::vector<std::string> connect;
    std::string server;
    // Not keys: the device's product (the client's name) and the server JACK picks when
    // `server` names none (for messages).
    std::string product;
    std::string default_server = "default";

    static const SettingKeys<JackSettings>& keys() {
        static const SettingKeys<JackSettings> keys = {
            textListKey<JackSettings>("connect", &JackSettings::connect),
            textKey<JackSettings>("server", &JackSettings::server),
        };
        return keys;
    }
    // Refused on the virtual clock: JACK runs on the real one.
    static std::unique_ptr<MidiBackend> make(const DeviceClock& clock, const JackSettings& settings,
                                             std::string& error);
    bool operator==(const JackSettings&) const = default;
};

}  // namespace skq::devices
