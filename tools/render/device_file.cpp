#include "tools/render/device_file.h"

#include <variant>

#include "config/config.h"
#include "devices/backend_settings.h"

namespace skq::render {

namespace {

// The built-in MIDI device of backend Settings, or a MIDI device of that backend called product
// when there is none.
template <class Settings>
config::DeviceConfig builtIn(const char* product) {
    for (const auto& d : config::defaultConfig().devices)
        if (d.classid == DEVCLASS_MIDI && std::holds_alternative<Settings>(d.backend)) return d;
    config::DeviceConfig d = config::deviceOf(Settings{});
    d.product = product;
    return d;
}

// The device of the kind options name, the one device of the file.
config::DeviceConfig renderDevice(const Options& options) {
    config::DeviceConfig d;
    switch (options.device) {
        case DeviceKind::Synth:
            d = builtIn<devices::SynthSettings>("Synthesizer");
            if (!options.soundfont.empty())
                std::get<devices::SynthSettings>(d.backend).soundfont = options.soundfont;
            break;
        case DeviceKind::Fm:
            // A plain MIDI record over the FM backend.
            d = config::deviceOf(devices::FmSettings{});
            d.product = "FM Synthesizer";
            break;
        case DeviceKind::Wavetable:
            d = builtIn<devices::WavetableSettings>("Wavetable Synthesizer");
            break;
    }
    d.handle = 1;
    d.preference = 0;
    devices::RenderSettings& render = *devices::renderSettings(d.backend);
    if (options.rate_hz) render.rate = *options.rate_hz;
    if (options.gain) render.gain = *options.gain;
    return d;
}

}  // namespace

std::string deviceFile(const Options& options) {
    return "# One render's device, written by skq-render.\n" +
           config::deviceFileText({renderDevice(options)});
}

std::optional<std::string> driverRefuses(const std::string& text) {
    std::string error;
    if (config::parseConfig(text, "device file", error)) return std::nullopt;
    return error;
}

}  // namespace skq::render
