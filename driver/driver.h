// The emulated resident SKQ driver: devices described by a TOML file, served through
// INT 10h AX=4F13h, with services tables whose entry points live in segment C800h.
#pragma once
#include <memory>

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
};

// Install the driver into the machine: INT 10h and the devices of config. The driver lives as
// long as the machine's routines; the machine's shutdown closes what is still open.
std::shared_ptr<const InstalledDriver> install(Machine& machine, DriverConfig config);

}  // namespace skq::driver
