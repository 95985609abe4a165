// The list of MIDI backends: a device holds the settings of the backend it uses, one
// alternative of BackendSettings. Each backend's folder holds its descriptor, its settings
// struct S:
//   S::Name           the name a device file's `backend` gives it
//   S::keys()         its keys in a device's table, each with its reader and writer
//   S::make(...)      its factory
//   operator==        settings compared, as a device file written and read back is
// and, where it has them, S::DefaultLibrary and S::DefaultTones (what a device of it takes when
// its table names no `library` or `tones`), a member `std::string library` (which is given the
// device's `library` as the table is read), `render` (RenderSettings: it renders audio) and
// `patches` (PatchSettings). The code that reads and writes device files, and the factory, walk
// this list and name no backend.
#pragma once
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "devices/audio/render_settings.h"
#include "devices/capture/capture_settings.h"
#include "devices/fm/fm_settings.h"
#include "devices/null/null_backend.h"
#include "devices/port/port_settings.h"
#include "devices/synth/synth_settings.h"
#include "devices/wavetable/wavetable_settings.h"

namespace skq::devices {

// A backend's descriptor, as the list's code uses it.
template <class S>
concept BackendDescriptor = requires(const S& s, const DeviceClock& clock, std::string& error) {
    { S::Name } -> std::convertible_to<const char*>;
    { S::keys() } -> std::same_as<const SettingKeys<S>&>;
    { S::make(clock, s, error) } -> std::same_as<std::unique_ptr<MidiBackend>>;
    { s == s } -> std::same_as<bool>;
};

// A backend whose settings keep the device's patch library.
template <class S>
concept KeepsLibrary = std::same_as<decltype(S::library), std::string>;

// The backends, each named by its Name. The first needs nothing.
using BackendSettings = std::variant<NullSettings, CaptureSettings, SynthSettings, PortSettings,
                                     FmSettings, WavetableSettings>;

// The settings of every backend at once, as a device's table is read: a key of any backend is
// accepted, and the device keeps those of its own backend.
template <class V>
struct EveryAlternative;
template <class... S>
struct EveryAlternative<std::variant<S...>> {
    static_assert((BackendDescriptor<S> && ...));
    using type = std::tuple<S...>;
};
using EveryBackendSettings = EveryAlternative<BackendSettings>::type;

// The render settings of a backend that renders, or null.
inline const RenderSettings* renderSettings(const BackendSettings& backend) {
    return std::visit(
        [](const auto& s) -> const RenderSettings* {
            if constexpr (RendersAudio<std::decay_t<decltype(s)>>)
                return &s.render;
            else
                return nullptr;
        },
        backend);
}
inline RenderSettings* renderSettings(BackendSettings& backend) {
    return const_cast<RenderSettings*>(renderSettings(std::as_const(backend)));
}

// f(settings) for the settings of every backend, in the variant's order.
template <class F>
void forEachBackend(EveryBackendSettings& every, F f) {
    std::apply([&](auto&... s) { (f(s), ...); }, every);
}

// The backend names ("null", "capture", "synth", "port", "fm", "wavetable"), in the variant's order
// (the configuration accepts these).
inline std::vector<std::string> backendNames() {
    return std::apply([](const auto&... s) { return std::vector<std::string>{s.Name...}; },
                      EveryBackendSettings{});
}

// The backend called name with its settings taken from every; nothing for a name not known.
inline std::optional<BackendSettings> backendSettings(const std::string& name,
                                                      const EveryBackendSettings& every) {
    std::optional<BackendSettings> picked;
    std::apply([&](const auto&... s) { ((name == s.Name ? void(picked = s) : void()), ...); },
               every);
    return picked;
}

}  // namespace skq::devices
