// The wavetable backend: a sample-playing synthesizer with a sample memory of its own, which
// holds no instruments until the program sends each one from the device's patch library. A
// patch is a small SoundFont (melodic program n at n, the percussion sound of key k at 128 + k);
// FluidSynth plays them, rendered in step with the machine clock into live audio or a WAV file
// as the software synthesizer is.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "devices/backend.h"
#include "devices/wavetable/wavetable_settings.h"

namespace skq::devices {

// The file that `output = auto` writes, in the current folder, when there is no live audio.
constexpr const char* WavetableAutoFileName = "skq-wavetable.wav";

// Device checks the wavetable device answers besides the usual ones.
constexpr uint16_t DcWavePatchType = 3;          // DC_PATCHTYPE: SoundFont patches from a library
constexpr uint16_t DcWaveSilentNotes = 0x20;     // note-ons left silent: their patch is not held
constexpr uint16_t DcWaveRefusedPatches = 0x21;  // patches refused: not whole, or no room
constexpr uint16_t DcWaveHeldBlocks = 0x22;      // library blocks held now
constexpr uint16_t DcWaveMemoryUsed = 0x23;      // bytes of sample memory in use
constexpr uint16_t DcWavePatchesHeld = 0x24;     // patches in sample memory
constexpr uint16_t DcWavePatchesLetGo = 0x25;    // patches let go to make room for others
constexpr uint16_t DcWaveMemoryPeak = 0x26;      // the most bytes in use since the open

}  // namespace skq::devices
