// The settings of each MIDI backend, as the configuration gives them: one struct per backend and
// a variant of them that a device holds for the backend it uses.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "devices/audio/output_choice.h"

namespace skq::driver {

// `backend = "null"`: drops what it is sent, needs nothing.
struct NullSettings {
    static constexpr const char* Name = "null";
};

// `backend = "capture"`: `capture` names the text log, `smf` the MIDI file.
struct CaptureSettings {
    static constexpr const char* Name = "capture";
    std::string log_path;  // empty: no text log
    std::string smf_path;  // empty: no MIDI file
};

// The sample rates and output gains the rendering backends take: FluidSynth renders at 8 to
// 96 kHz with a gain of 0 to 10.
constexpr uint32_t MinRenderRate = 8000;
constexpr uint32_t MaxRenderRate = 96000;
constexpr double MaxRenderGain = 10.0;

// What every rendering backend takes: `output` (auto, audio, FORMAT:PATH or none; SKQ_OUTPUT
// overrides it for the run), `rate` (Hz) and `gain`. Each backend has its own default gain. A
// backend renders when its settings hold these as their member `render`.
struct RenderSettings {
    OutputChoice output;
    uint32_t rate = 44100;
    double gain = 1.0;
    std::string live_log = {};  // SKQ_LIVE_LOG: live audio's timing is written there at close
};

template <class S>
concept RendersAudio = std::same_as<decltype(S::render), RenderSettings>;

// `backend = "synth"`: `soundfont` and the render settings, whose gain is FluidSynth's
// synth.gain.
struct SynthSettings {
    static constexpr const char* Name = "synth";
    std::string soundfont;  // empty: soundfont_variable, else a system General MIDI SoundFont
    std::string soundfont_variable;  // SKQ_SOUNDFONT's, for a device that names none
    RenderSettings render = {.output = {}, .rate = RenderSettings{}.rate, .gain = 0.2};
};

// `backend = "port"`: `port` names the raw MIDI device or FIFO.
struct PortSettings {
    static constexpr const char* Name = "port";
    std::string port;
};

// An FM device's patch library and tone count when its table names none.
constexpr const char* FmDefaultLibrary = "GENMIDI.KRL";
constexpr int16_t FmVoices = 18;

// `backend = "fm"`: the FM synthesizer. The render settings, whose gain is a linear factor on
// the engine's samples (1: as they come); `block_size`, the bytes of each block it asks for when
// a patch comes from disk; `hold_blocks`, how many of those blocks it keeps at most until its
// next timer tick gives them back.
struct FmSettings {
    static constexpr const char* Name = "fm";
    RenderSettings render;
    uint16_t block_size = 16;
    uint16_t hold_blocks = 4;
    std::string library = {};  // the device's `library`, named where the sound goes is said
};

// A wavetable device's patch library when its table names none.
constexpr const char* WavetableDefaultLibrary = "GMWAVE.KRL";
// The sample memory a wavetable device's table may give it: 64 KiB to 256 MiB.
constexpr uint32_t MinWavetableMemoryKib = 64;
constexpr uint32_t MaxWavetableMemoryKib = 256 * 1024;

// `backend = "wavetable"`: the wavetable synthesizer. The render settings, whose gain is
// FluidSynth's synth.gain; `memory_kib`, its sample memory, which the patches it holds share;
// `block_size` and `hold_blocks` as for the FM synthesizer.
struct WavetableSettings {
    static constexpr const char* Name = "wavetable";
    RenderSettings render = {.output = {}, .rate = RenderSettings{}.rate, .gain = 0.2};
    uint32_t memory_kib = 4096;
    uint16_t block_size = 4096;
    uint16_t hold_blocks = 4;
    std::string library = {};  // the device's `library`, named where the sound goes is said
};

// A device's backend and its settings, each alternative named by its Name; the factory in
// backends.cpp makes each.
using BackendSettings = std::variant<NullSettings, CaptureSettings, SynthSettings, PortSettings,
                                     FmSettings, WavetableSettings>;

// The settings of every backend at once, as a device's table is read: a key of any backend is
// accepted, and the device keeps those of its own backend.
template <class V>
struct EveryAlternative;
template <class... S>
struct EveryAlternative<std::variant<S...>> {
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

// f(render) for the render settings of every backend that renders, as a device's table is read.
template <class F>
void forEachRenderSettings(EveryBackendSettings& every, F f) {
    std::apply(
        [&](auto&... s) {
            (
                [&](auto& one) {
                    if constexpr (RendersAudio<std::decay_t<decltype(one)>>) f(one.render);
                }(s),
                ...);
        },
        every);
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

}  // namespace skq::driver
