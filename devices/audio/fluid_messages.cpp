/*
 * Splits a channel message's status byte into kind and channel and hands the data bytes to the
 * matching FluidSynth call; a missing second data byte counts as 0. Sounding notes and program
 * changes go through the virtual steps, and the after-hooks run once FluidSynth has had the
 * message.
 */
#include "devices/audio/fluid_messages.h"

#include "records/midi.h"

namespace skq::devices {

void FluidMessages::play(fluid_synth_t* synth, std::span<const uint8_t> msg) {
    if (msg.empty()) return;
    const uint8_t status = msg[0];
    if (status < midi::SysexStart) {
        if (msg.size() < 2) return;
        const int ch = status & 0x0F;
        const int d1 = msg[1];
        const int d2 = msg.size() > 2 ? msg[2] : 0;
        switch (status & 0xF0) {
            case midi::NoteOff:
                fluid_synth_noteoff(synth, ch, d1);
                break;
            case midi::NoteOn:
                // A note-on of velocity 0 is MIDI's other note-off, so a noteOn override doesn't
                // see it.
                if (d2 == 0)
                    fluid_synth_noteoff(synth, ch, d1);
                else
                    noteOn(synth, ch, d1, d2);
                break;
            case midi::PolyPressure:
                fluid_synth_key_pressure(synth, ch, d1, d2);
                break;
            case midi::ControlChange:
                fluid_synth_cc(synth, ch, d1, d2);
                break;
            case midi::ProgramChange:
                programChange(synth, ch, d1);
                break;
            case midi::ChannelPressure:
                fluid_synth_channel_pressure(synth, ch, d1);
                break;
            case midi::PitchBend:
                // The low seven bits come first: data bytes 00 40 give 0 | 64 << 7 = 8192, the
                // centre.
                fluid_synth_pitch_bend(synth, ch, d1 | (d2 << 7));
                break;
        }
    } else if (status == midi::SysexStart && msg.size() >= 2) {
        // FluidSynth wants the body without F0 and F7: a six-byte message passes 4 bytes from its
        // second on, and a bare F0 F7 passes 0.
        fluid_synth_sysex(synth, reinterpret_cast<const char*>(msg.data()) + 1, int(msg.size()) - 2,
                          nullptr, nullptr, nullptr, 0);
        afterSysex(msg);
    } else if (status == midi::SystemReset) {
        fluid_synth_system_reset(synth);
        afterSystemReset();
    }
}

}  // namespace skq::devices
