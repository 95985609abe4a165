// The driver configuration of one render: one MIDI device of the chosen kind at preference 0.
#pragma once
#include <optional>
#include <string>

#include "tools/render/options.h"

namespace skq::render {

// The text of the device file. The synth device is the driver's built-in synthesizer record,
// so that a render sounds as tuneplay does with the built-in device set.
std::string deviceFile(const Options& options);

// Whether the driver takes text as its device file: nothing when it does, else its one line.
std::optional<std::string> driverRefuses(const std::string& text);

}  // namespace skq::render
