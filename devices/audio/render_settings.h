// The settings every rendering backend takes, and their keys: `output`, `rate`, `gain` and
// `connect`. A backend renders when its settings hold these as their member `render` and include
// renderKeys among their keys.
#pragma once
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/audio/output_choice.h"
#include "devices/setting_keys.h"

namespace skq::devices {

// The sample rates and output gains the rendering backends take: FluidSynth renders at 8 to
// 96 kHz with a gain of 0 to 10.
constexpr uint32_t MinRenderRate = 8000;
constexpr uint32_t MaxRenderRate = 96000;
constexpr double MaxRenderGain = 10.0;

// `output` (auto, audio, jack, FORMAT:PATH or none; SKQ_OUTPUT overrides it for the run), `rate`
// (Hz; with jack, the server's rate instead) and `gain`. Each backend has its own default gain.
// `connect`: with jack, the ports or clients the device's two audio ports connect to.
struct RenderSettings {
    OutputChoice output;
    uint32_t rate = 44100;
    double gain = 1.0;
    std::vector<std::string> connect = {};
    std::string live_log = {};    // SKQ_LIVE_LOG: live audio's timing is written there at close
    std::string pulse_sink = {};  // PULSE_SINK: the sink live audio plays to, named when missing
    std::string product = {};     // the device's product: the JACK client's name
    std::string jack_server = "default";  // the JACK server, as lines name it
    bool operator==(const RenderSettings&) const = default;
};

template <class S>
concept RendersAudio = std::same_as<decltype(S::render), RenderSettings>;

// The keys of the render settings of S.
template <RendersAudio S>
SettingKeys<S> renderKeys() {
    auto render = [](auto& s) -> auto& {
        return s.render;
    };
    return {
        {"output",
         [=](KeyValue& v, S& s) {
             std::string text, why;
             if (!v.string(text)) return false;
             const std::optional<OutputChoice> choice = parseOutputChoice(text, why);
             if (!choice) return v.refuse(why);
             render(s).output = *choice;
             return true;
         },
         [=](const S& s) { return KeyText(outputText(render(s).output)); }},
        integerKey<S>(
            "rate", [=](auto& s) -> auto& { return render(s).rate; }, MinRenderRate, MaxRenderRate),
        numberKey<S>(
            "gain", [=](auto& s) -> auto& { return render(s).gain; }, 0.0, MaxRenderGain),
        textListKey<S>(
            "connect", [=](auto& s) -> auto& { return render(s).connect; }),
    };
}

}  // namespace skq::devices
