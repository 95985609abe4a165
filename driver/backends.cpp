// The MIDI backends by name. One table: makeBackend and backendNames both read it.
#include <array>

#include "driver/capture_backend.h"
#include "driver/driver.h"
#include "driver/port_backend.h"
#include "driver/synth_backend.h"

namespace skq::driver {

namespace {

std::string option(const DeviceConfig& device, const std::string& key) {
    auto it = device.options.find(key);
    return it == device.options.end() ? std::string() : it->second;
}

// A MIDI sink that drops what it gets: the backend that needs nothing.
class NullBackend : public MidiBackend {
  public:
    bool open(std::string&) override { return true; }
    void close() override {}
    void message(std::span<const uint8_t>, uint64_t) override {}
};

struct BackendEntry {
    const char* name;
    std::unique_ptr<MidiBackend> (*make)(Machine& machine, const DeviceConfig& device,
                                         std::string& error);
};

const std::array<BackendEntry, 4> Backends = {{
    {"null",
     [](Machine&, const DeviceConfig&, std::string&) -> std::unique_ptr<MidiBackend> {
         return std::make_unique<NullBackend>();
     }},
    {"capture",
     [](Machine&, const DeviceConfig& d, std::string&) -> std::unique_ptr<MidiBackend> {
         return std::make_unique<CaptureBackend>(
             CaptureSettings{option(d, "capture"), option(d, "smf")});
     }},
    {"synth", makeSynthBackend},
    {"port",
     [](Machine&, const DeviceConfig& d, std::string& error) { return makePortBackend(d, error); }},
}};

}  // namespace

std::unique_ptr<MidiBackend> makeBackend(Machine& machine, const DeviceConfig& device,
                                         std::string& error) {
    for (const auto& b : Backends)
        if (device.backend == b.name) return b.make(machine, device, error);
    error = "unknown MIDI backend \"" + device.backend + "\"";
    return nullptr;
}

std::vector<std::string> backendNames() {
    std::vector<std::string> names;
    for (const auto& b : Backends) names.push_back(b.name);
    return names;
}

}  // namespace skq::driver
