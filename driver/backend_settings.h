// The settings of each MIDI backend, as the configuration gives them: one struct per backend and
// a variant of them that a device holds for the backend it uses.
#pragma once
#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

namespace skq::driver {

// `backend = "null"`: drops what it is sent, needs nothing.
struct NullSettings {};

// `backend = "capture"`: `capture` names the text log, `smf` the MIDI file.
struct CaptureSettings {
    std::string log_path;  // empty: no text log
    std::string smf_path;  // empty: no MIDI file
};

// `backend = "synth"`: `soundfont` and `output` (auto, audio, wav:PATH or none).
struct SynthSettings {
    std::string soundfont;  // empty: SKQ_SOUNDFONT, else a system General MIDI SoundFont
    std::string output;     // empty: auto
};

// `backend = "port"`: `port` names the raw MIDI device or FIFO.
struct PortSettings {
    std::string port;
};

// `backend = "fm"`: the FM synthesizer. `output` as the synth's; `block_size`, the bytes of each
// block it asks for when a patch comes from disk; `hold_blocks`, how many of those blocks it
// keeps at most until its next timer tick gives them back.
struct FmSettings {
    std::string output;  // empty: auto
    uint16_t block_size = 16;
    uint16_t hold_blocks = 4;
    std::string library = {};  // the device's `library`, named where the sound goes is said
};

// A device's backend and its settings; the backend table in backends.cpp names each
// alternative.
using BackendSettings =
    std::variant<NullSettings, CaptureSettings, SynthSettings, PortSettings, FmSettings>;

// The settings of every backend at once, as a device's table is read: a key of any backend is
// accepted, and the device keeps those of its own backend.
template <class V>
struct EveryAlternative;
template <class... S>
struct EveryAlternative<std::variant<S...>> {
    using type = std::tuple<S...>;
};
using EveryBackendSettings = EveryAlternative<BackendSettings>::type;

}  // namespace skq::driver
