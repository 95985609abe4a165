// The emulated resident SKQ driver: devices described by a TOML file, served through
// INT 10h AX=4F13h, with services tables whose entry points live in segment C800h.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

namespace skq {
class Machine;
}

namespace skq::driver {

// An installed driver as the one who installed it sees it.
class InstalledDriver {
  public:
    virtual ~InstalledDriver() = default;
    // Whether a device could not deliver its output (a capture log or an audio file that could
    // not be written), which it has said once on standard error.
    virtual bool outputFailed() const = 0;

    // The program's last request of the driver (INT 10h), for a line after the run that says
    // why the run failed: a search for the next device that found no more, an open refused
    // because another program holds the device, or anything else.
    enum class LastRequest { Other, SearchEnded, OpenHeld };
    virtual LastRequest lastRequest() const = 0;
    // OpenHeld: the device and who holds it ("device 2 (Synth) is held open by another
    // program: tuneplay, pid 1234"); empty otherwise.
    virtual std::string heldBy() const = 0;

    // Every MIDI device with its preference level as the program would read it now.
    struct MidiLevel {
        uint16_t handle;
        int level;
        std::string product;
    };
    virtual std::vector<MidiLevel> midiLevels() const = 0;
};

// Install the driver into the machine: INT 10h and the devices of config. The driver lives as
// long as the machine's routines; the machine's shutdown closes what is still open.
std::shared_ptr<const InstalledDriver> install(Machine& machine, config::DriverConfig config);

}  // namespace skq::driver
