// What the machine takes from the host's environment: the SKQ_* settings, the kit's data folder
// and the variables of the DOS environment.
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

// A variable of the DOS environment: PATH is dos_path when given, else the host PATH with ';'
// between its elements; the others are the host's.
std::optional<std::string> dosVariable(const std::string& name,
                                       const std::optional<std::string>& dos_path);

// The machine's configuration from the SKQ_* settings; a bad value ends the process with one line
// naming it.
MachineConfig machineConfigFromEnvironment();

}  // namespace skq::host
