// The MIDI backends: makeBackend reads one table with an entry for each alternative of
// BackendSettings (the names are the settings' own).
#include "devices/backends.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <set>
#include <type_traits>

#include "devices/capture/capture_backend.h"
#include "devices/fm/fm_backend.h"
#include "devices/port/port_backend.h"
#include "devices/synth/synth_backend.h"
#include "devices/wavetable/wavetable_backend.h"
#include "text/shown_text.h"

namespace skq::driver {

namespace {

// A MIDI sink that drops what it gets: the backend that needs nothing.
class NullBackend : public MidiBackend {
  public:
    bool open(std::string&) override { return true; }
    void close() override {}
    void message(std::span<const uint8_t>, uint64_t) override {}
};

std::unique_ptr<MidiBackend> makeNull(const DeviceClock&, const NullSettings&, std::string&) {
    return std::make_unique<NullBackend>();
}

std::unique_ptr<MidiBackend> makeCapture(const DeviceClock& clock, const CaptureSettings& s,
                                         std::string&) {
    // A capture backend built without a host clock stamps its records with machine time; on the
    // real clock it gets host_now and stamps host time since its open.
    if (clock.virtual_clock) return std::make_unique<CaptureBackend>(s);
    return std::make_unique<CaptureBackend>(s, clock.host_now);
}

std::unique_ptr<MidiBackend> makePort(const DeviceClock&, const PortSettings& s,
                                      std::string& error) {
    return makePortBackend(s, error);
}

// The index of Settings among the alternatives of BackendSettings.
template <class Settings, size_t I = 0>
constexpr size_t alternativeOf() {
    // Recursion stops at the first match: CaptureSettings fails at I = 0 and matches at I = 1. A
    // type that is not an alternative runs past the end of the variant and does not compile.
    if constexpr (std::is_same_v<Settings, std::variant_alternative_t<I, BackendSettings>>)
        return I;
    else
        return alternativeOf<Settings, I + 1>();
}

struct BackendEntry {
    size_t alternative;
    std::unique_ptr<MidiBackend> (*make)(const DeviceClock& clock, const BackendSettings& settings,
                                         std::string& error);
};

// Wraps a typed factory in one common signature, so that factories taking different settings fit
// one table. The lambda captures nothing, which lets it become a plain function pointer.
template <class Settings,
          std::unique_ptr<MidiBackend> (*Make)(const DeviceClock&, const Settings&, std::string&)>
constexpr BackendEntry entry() {
    return {alternativeOf<Settings>(),
            [](const DeviceClock& clock, const BackendSettings& settings, std::string& error) {
                // get_if gives null for another alternative, so the caller must have matched
                // settings.index() to this entry first, as makeBackend does.
                return Make(clock, *std::get_if<Settings>(&settings), error);
            }};
}

constexpr std::array<BackendEntry, 6> Backends = {{
    entry<NullSettings, makeNull>(),
    entry<CaptureSettings, makeCapture>(),
    entry<SynthSettings, makeSynthBackend>(),
    entry<PortSettings, makePort>(),
    entry<FmSettings, makeFmBackend>(),
    entry<WavetableSettings, makeWavetableBackend>(),
}};

// Every alternative of BackendSettings has exactly one entry.
constexpr bool eachAlternativeOnce() {
    for (size_t a = 0; a < std::variant_size_v<BackendSettings>; ++a) {
        int n = 0;
        // An initializer left out of Backends leaves a zeroed entry, which counts as a second one
        // for alternative 0: n is then 2 and the build stops.
        for (const auto& b : Backends) n += b.alternative == a ? 1 : 0;
        if (n != 1) return false;
    }
    return Backends.size() == std::variant_size_v<BackendSettings>;
}
static_assert(eachAlternativeOnce());

}  // namespace

void sayWhereSoundGoes(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> said;
    // Held through the print as well, so the set and the output stay in step when several threads
    // call.
    std::lock_guard lock(mutex);
    // insert reports true only for a line not yet in the set, so each distinct line is printed
    // once per process.
    if (said.insert(line).second)
        std::fprintf(stderr, "%s\n", shownText(line, std::string::npos).c_str());
}

std::unique_ptr<MidiBackend> makeBackend(const DeviceClock& clock, const BackendSettings& settings,
                                         std::string& error) {
    for (const auto& b : Backends)
        if (b.alternative == settings.index()) return b.make(clock, settings, error);
    // The table covers each alternative, so this is reached only by a variant left valueless by an
    // exception, whose index() is variant_npos.
    error = "no MIDI backend for these settings";
    return nullptr;
}

}  // namespace skq::driver
