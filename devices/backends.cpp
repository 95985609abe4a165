// The MIDI backends: makeBackend calls the factory of the settings' own backend.
#include "devices/backends.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <type_traits>

#include "text/shown_text.h"

namespace skq::devices {

// Gives the backends a notice on standard error that is printed once per process, and builds the
// backend whose settings the variant holds.
void sayWhereSoundGoes(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    // The unescaped line is the key; insert reports false for a repeat, which prints nothing.
    if (said.insert(line).second)
        std::fprintf(stderr, "%s\n", shownText(line, std::string::npos).c_str());
}

std::unique_ptr<MidiBackend> makeBackend(const DeviceClock& clock, const BackendSettings& settings,
                                         std::string& error) {
    // Visiting resolves the settings type, so a backend added to BackendSettings needs no change
    // here.
    return std::visit(
        [&](const auto& s) { return std::decay_t<decltype(s)>::make(clock, s, error); }, settings);
}

}  // namespace skq::devices
