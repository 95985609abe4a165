#include "tools/render/device_file.h"

#include <charconv>
#include <sstream>
#include <system_error>
#include <variant>

#include "devices/backend_settings.h"
#include "driver/driver.h"

namespace skq::render {

namespace {

std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// The built-in MIDI device of backend Settings, or a plain MIDI record when there is none.
template <class Settings>
driver::DeviceConfig builtIn(const char* product) {
    for (const auto& d : driver::defaultConfig().devices)
        if (d.classid == DEVCLASS_MIDI && std::holds_alternative<Settings>(d.backend)) return d;
    driver::DeviceConfig d;
    d.product = product;
    return d;
}

void writeRecord(std::ostringstream& out, const driver::DeviceConfig& d) {
    out << "class = " << d.classid << "\n"
        << "version = " << d.version << "\n"
        << "vendor = " << quoted(d.vendor) << "\n"
        << "product = " << quoted(d.product) << "\n"
        << "chip = " << quoted(d.chip) << "\n"
        << "board_id = " << int(d.board_id) << "\n"
        << "preference = 0\n"
        << "memreq = " << d.memreq << "\n"
        << "timer_ticks = " << d.timer_ticks << "\n"
        << "features = " << d.features << "\n"
        << "tones = " << d.tones << "\n";
    if (!d.library.empty()) out << "library = " << quoted(d.library) << "\n";
}

// --rate and --gain as the rendering backends' keys, when given.
void writeRateAndGain(std::ostringstream& out, const Options& options) {
    if (options.rate_hz) out << "rate = " << *options.rate_hz << "\n";
    if (options.gain) {
        char g[32];
        auto [end, ec] = std::to_chars(g, g + sizeof g, *options.gain);  // shortest exact form
        std::string gain(g, ec == std::errc() ? end : g);
        if (gain.find_first_of(".e") == std::string::npos) gain += ".0";
        out << "gain = " << gain << "\n";
    }
}

void writeVolume(std::ostringstream& out, const driver::VolumeConfig& v) {
    out << "volume = { vendor = " << quoted(v.vendor) << ", product = " << quoted(v.product)
        << ", chip = " << quoted(v.chip) << ", cname = " << quoted(v.cname)
        << ", board_id = " << int(v.board_id) << ", features = " << v.features
        << ", min = " << v.min << ", max = " << v.max << ", cross = " << v.cross
        << ", services = " << (v.services ? "true" : "false") << " }\n";
}

}  // namespace

std::string deviceFile(const Options& options) {
    std::ostringstream out;
    out << "# One render's device, written by skq-render.\n[[device]]\n";
    if (options.device == DeviceKind::Fm) {
        out << "class = \"midi\"\nproduct = \"FM Synthesizer\"\npreference = 0\n"
            << "backend = \"fm\"\n";
        writeRateAndGain(out, options);
        return out.str();
    }
    const bool synth = options.device == DeviceKind::Synth;
    const driver::DeviceConfig d =
        synth ? builtIn<driver::SynthSettings>("Synthesizer")
              : builtIn<driver::WavetableSettings>("Wavetable Synthesizer");
    writeRecord(out, d);
    out << "backend = " << quoted(deviceKindName(options.device)) << "\n";
    if (synth && !options.soundfont.empty())
        out << "soundfont = " << quoted(options.soundfont) << "\n";
    writeRateAndGain(out, options);
    if (d.volume) writeVolume(out, *d.volume);
    return out.str();
}

std::optional<std::string> driverRefuses(const std::string& text) {
    std::string error;
    if (driver::parseConfig(text, "device file", error)) return std::nullopt;
    return error;
}

}  // namespace skq::render
