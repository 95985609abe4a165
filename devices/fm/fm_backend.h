// The FM synthesizer backend: the FM engine on 18 two-operator voices, whose instruments arrive
// through msPreLoadPatch from the device's patch library, rendered in step with the machine
// clock into live audio or a WAV file as the software synthesizer is.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "devices/backend.h"
#include "devices/fm/fm_settings.h"

namespace skq::devices {

// The file that `output = auto` writes, in the current folder, when there is no live audio.
constexpr const char* FmAutoFileName = "skq-fm.wav";

// Device checks the FM device answers besides the usual ones.
constexpr uint16_t DcFmPatchType = 2;          // DC_PATCHTYPE: FM patch records from a library
constexpr uint16_t DcFmSilentNotes = 0x20;     // note-ons left silent: their patch is missing
constexpr uint16_t DcFmRefusedPatches = 0x21;  // patches refused as not whole
constexpr uint16_t DcFmHeldBlocks = 0x22;      // library blocks held now

}  // namespace skq::devices
