// A FluidSynth synthesizer as a renderer's engine, shared by the devices that play through one.
#pragma once
#include "devices/audio/fluid_handles.h"
#include "devices/audio/renderer.h"

namespace skq::devices {

// FluidSynth renders 16-bit frames (with its dither) for a file and float frames for live audio,
// each with synth.gain applied. The synthesizer is read at each call, so it may be made after.
inline RenderEngine fluidEngine(const FluidSynth& synth) {
    return {
        .s16 = [&synth](
                   int16_t* out,
                   size_t n) { fluid_synth_write_s16(synth.get(), int(n), out, 0, 2, out, 1, 2); },
        .f32 =
            [&synth](float* out, size_t n) {
                fluid_synth_write_float(synth.get(), int(n), out, 0, 2, out, 1, 2);
            },
        .sounding = [&synth] { return fluid_synth_get_active_voice_count(synth.get()) != 0; },
    };
}

}  // namespace skq::devices
