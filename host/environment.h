// The host's environment, read in this one place: the SKQ_* settings of the machine, the kit's
// data folder, the DOS PATH and the terminal's type, with paths made absolute against the current
// folder as they are read.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "machine/machine.h"

namespace skq::host {

// The folder that drive C: stands for when SKQ_DRIVE_C names none: "data" beside the program
// when it is there (the build tree), else "../share/skq" from the program's folder (an
// installed tree).
std::filesystem::path kitDataFolder();

// What the process takes from its environment.
struct Environment {
    // SKQ_CLOCK, SKQ_DOS_MEMORY, SKQ_SCREEN, SKQ_KEYS, SKQ_DRIVE_C (else the kit's data folder),
    // SKQ_DRIVE_D to SKQ_DRIVE_Z, SKQ_DOS_PATH (else the host PATH with ';').
    MachineConfig machine;
    std::string term;  // TERM
};

// The environment as it is now; a bad value ends the process with one line naming the variable
// and its value, and exit code 1.
Environment readEnvironment();

// The machine's configuration of readEnvironment().
MachineConfig machineConfigFromEnvironment();

}  // namespace skq::host
