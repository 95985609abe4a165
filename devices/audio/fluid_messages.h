// A whole MIDI message played on a FluidSynth synthesizer, shared by the devices that play
// through one. A device that does some of it its own way (a note whose patch it must find, a
// program it keeps) overrides those steps; the rest is FluidSynth's.
#pragma once
#include <fluidsynth.h>

#include <cstdint>
#include <span>

namespace skq::devices {

class FluidMessages {
  public:
    virtual ~FluidMessages() = default;

    // The message to synth: a channel message to its call, a system exclusive (F0 to F7) to
    // fluid_synth_sysex, a System Reset to fluid_synth_system_reset; anything else is dropped.
    void play(fluid_synth_t* synth, std::span<const uint8_t> msg);

  protected:
    // A note-on of velocity above 0.
    virtual void noteOn(fluid_synth_t* synth, int channel, int key, int velocity) {
        fluid_synth_noteon(synth, channel, key, velocity);
    }
    virtual void programChange(fluid_synth_t* synth, int channel, int program) {
        fluid_synth_program_change(synth, channel, program);
    }
    // After FluidSynth took a system exclusive (msg from F0 to F7) or a System Reset.
    virtual void afterSysex(std::span<const uint8_t> msg) { (void)msg; }
    virtual void afterSystemReset() {}
};

}  // namespace skq::devices
