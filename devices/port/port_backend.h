// The raw MIDI port backend: the bytes of msMIDImsg go out as they came to a device file (a raw
// MIDI device, such as /dev/snd/midiC1D0) or a FIFO, and a device's input is read back.
#pragma once
#include <memory>
#include <string>

#include "devices/backend.h"
#include "devices/port/port_settings.h"

namespace skq::devices {

// `port = PATH`: the file must exist. A character device is opened for reading and writing,
// a FIFO or a regular file for writing only (their input comes through `input`). On the real
// clock (clock's) a thread of the device's own writes each call's bytes at its host time.
std::unique_ptr<MidiBackend> makePortBackend(const PortSettings& settings, std::string& error,
                                             const DeviceClock& clock = {});

}  // namespace skq::devices
