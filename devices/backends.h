// The MIDI backends: the factory of every alternative of BackendSettings.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/backend.h"
#include "devices/backend_settings.h"

namespace skq::devices {

// The backend of these settings, for a device on clock; nothing, with a reason in error, when
// it cannot be made.
std::unique_ptr<MidiBackend> makeBackend(const DeviceClock& clock, const BackendSettings& settings,
                                         std::string& error);

}  // namespace skq::devices
