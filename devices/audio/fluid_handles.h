// FluidSynth's objects, each owned by a std::unique_ptr that deletes it the library's way. An
// object made from settings must go before them: declare the settings first.
#pragma once
#include <fluidsynth.h>

#include <memory>

namespace skq::devices {

struct FluidDelete {
    void operator()(fluid_settings_t* p) const { delete_fluid_settings(p); }
    void operator()(fluid_synth_t* p) const { delete_fluid_synth(p); }
    void operator()(fluid_audio_driver_t* p) const { delete_fluid_audio_driver(p); }
};

using FluidSettings = std::unique_ptr<fluid_settings_t, FluidDelete>;
// Its SoundFonts are its own and go with it.
using FluidSynth = std::unique_ptr<fluid_synth_t, FluidDelete>;
using FluidAudioDriver = std::unique_ptr<fluid_audio_driver_t, FluidDelete>;

}  // namespace skq::devices
