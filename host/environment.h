// The host's environment, read in this one place: the SKQ_* settings of the machine, the kit's
// data folder, the DOS PATH and the terminal's type, with paths made absolute against the current
// folder as they are read.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace skq::host {

// The folder that drive C: stands for when SKQ_DRIVE_C names none: "data" beside the program
// when it is there (the build tree), else "../share/skq" from the program's folder (an
// installed tree).
std::filesystem::path kitDataFolder();

// What the process takes from its environment. Every path is absolute: it names the same file
// after a change of folder and in a child process that runs in another folder.
struct Environment {
    // SKQ_CLOCK, SKQ_DOS_MEMORY, SKQ_SCREEN, SKQ_KEYS, SKQ_DRIVE_C (else the kit's data folder),
    // SKQ_DRIVE_D to SKQ_DRIVE_Z, SKQ_DOS_PATH (else the host PATH with ';').
    MachineConfig machine;
    std::string term;  // TERM

    // The driver's device file: SKQ_DRIVER_CONFIG (named: it must be there), else
    // $XDG_CONFIG_HOME/skq/driver.toml (~/.config when unset), used when it is there.
    std::filesystem::path device_file;
    bool device_file_named = false;
    // SKQ_OUTPUT: the output of every rendering device for this run; empty: each its own.
    std::string output;
    // SKQ_SOUNDFONT: the SoundFont of a synthesizer device that names none; empty: none.
    std::filesystem::path soundfont;
    // SKQ_STATE, else $XDG_STATE_HOME/skq/preferences (~/.local/state when unset).
    std::filesystem::path state_file;
    // SKQ_LOCK_DIR, else $XDG_RUNTIME_DIR/skq/locks, else /tmp/skq-locks-UID.
    std::filesystem::path lock_dir;
    // SKQ_LIVE_LOG: the file live audio writes its timing to at close; empty: none.
    std::filesystem::path live_log;
    // PULSE_SINK: the PulseAudio sink live audio plays to (libpulse reads it itself), named
    // when the server has no such sink; empty: the server's choice.
    std::string pulse_sink;
    // TMPDIR, else /tmp: where a tool makes its work folders.
    std::filesystem::path temp_dir;

    // The whole environment as NAME=VALUE entries, for a child process, with the paths of
    // SKQ_SOUNDFONT and SKQ_DRIVE_* made absolute.
    std::vector<std::string> entries;
};

// The environment as it is now; a bad value ends the process with one line naming the variable
// and its value, and exit code 1.
Environment readEnvironment();

// The machine's configuration of readEnvironment().
MachineConfig machineConfigFromEnvironment();

}  // namespace skq::host
