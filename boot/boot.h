// How a program of the kit starts on Linux: its "--" options are taken first, then the resident
// driver is installed into the machine and the DOS program runs; its exit code is the process's,
// except that a device output that could not be written turns a good end (0) into 1.
#pragma once
#include <initializer_list>
#include <optional>

namespace skq {
class Machine;
}
namespace skq::frame {
struct Program;
}
namespace skq::host {
struct Environment;
}
namespace skq::driver {
class InstalledDriver;
}
namespace skq::config {
struct DriverConfig;
}

namespace skq::boot {

// The kit's release, as --version names it.
extern const char* const KitVersion;

// What a program is as a Linux command: the arguments that begin with "--" belong to it, never
// to the DOS program.
struct Command {
    const char* name;               // "tuneplay"
    const char* help;               // the whole of what --help prints
    const frame::Program* program;  // its DOS banner, named by --version, or null
    // Once the DOS program has ended with code (as the process will end) and the shutdown is
    // done: the lines on standard error that say what the DOS program's own output does not
    // (why it failed, what an argument meant to it). Null for none.
    void (*afterRun)(int code, const driver::InstalledDriver& driver, Machine& machine, int argc,
                     char** argv) = nullptr;
    // Once the device file and environment are read, before the driver is installed: a check
    // of the command line against the devices (it may end the process with its own line). Null
    // for none.
    void (*beforeRun)(const config::DriverConfig& devices, int argc, char** argv) = nullptr;
};

// The arguments of argv that begin with "--", before anything else happens (no machine, no
// driver, no environment read): the first of them decides. "--help" prints command.help and
// "--version" the version, on standard output, and the process ends with 0; any other (also
// "--" alone) gives one line on standard error and ends it with 2. Arguments listed in own are
// left to the program, and so is the one after an own argument that takes a value
// (takesValue), which may also be given as "--name=value". Returns when no argument is taken.
void TakeCommandOptions(const Command& command, int argc, char** argv,
                        std::initializer_list<const char*> own = {},
                        std::initializer_list<const char*> takesValue = {});
// The same, giving the exit code instead of ending the process; nothing when no argument is
// taken. For runs of a program's whole command line in process.
std::optional<int> TakeCommandOptionsInProcess(const Command& command, int argc, char** argv,
                                               std::initializer_list<const char*> own = {},
                                               std::initializer_list<const char*> takesValue = {});

// The resident driver of the environment's configuration installed into machine, with the
// exit policy: a good end (0) of a program whose device could not write its output ends with 1.
// A bad configuration ends the run with its one line and exit code 1. When a rendering device
// writes its audio to standard output, the text that the program writes there goes to standard
// error from now on.
// With a command, its beforeRun is called with the devices, and its afterRun at the end, with
// argc and argv.
void InstallDriver(Machine& machine, const host::Environment& environment,
                   const Command* command = nullptr, int argc = 0, char** argv = nullptr);

// The whole of a program's main: the "--" arguments are taken (TakeCommandOptions), then the
// process's machine is made from the environment (unless one is installed already), the resident
// driver is installed into it and body runs; a body that returns ends the process with its
// result.
[[noreturn]] void Run(const Command& command, int (*body)(int argc, char** argv), int argc,
                      char** argv);
// The same on the process's machine configured for in-process runs: gives the exit code instead
// of ending the process. Each run starts on a fresh machine, so the program starts afresh.
int RunInProcess(int (*body)(int argc, char** argv), int argc, char** argv);

}  // namespace skq::boot
