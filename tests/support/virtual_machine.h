// The machine configuration most tests start from: the virtual clock and no terminal.
#pragma once
#include "host/machine_host.h"
#include "machine/machine.h"

namespace skq::test {

inline MachineConfig virtualMachine() {
    MachineConfig c;
    c.clock = ClockKind::Virtual;
    c.use_terminal = false;
    return c;
}

}  // namespace skq::test
