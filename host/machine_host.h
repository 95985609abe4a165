// The host side that a machine run in this process is handed: the host's monotonic clock (on
// the real clock), the terminal as its console and the process's signals.
#pragma once
#include <string>

#include "machine/machine.h"

namespace skq::host {

// Made for config: the terminal used when config.use_terminal says so, painted when term (TERM)
// names a terminal other than "dumb", the screen written to config.screen_file at the shutdown.
MachineHost machineHost(const MachineConfig& config, const std::string& term = "");

}  // namespace skq::host

namespace skq {

// Replace the process's machine with a new one of config on this process's host side, its
// terminal of type term.
Machine& resetMachine(MachineConfig config, const std::string& term = "");

}  // namespace skq
