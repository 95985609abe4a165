// mkpatchlib's whole command line, callable from a main or in process.
#pragma once

namespace skq {

// Runs mkpatchlib on argv and gives its exit code. Out of process (a main) the machine's exit
// ends the process; in process the run ends on a machine configured for in-process runs, so it
// returns, and only the files it names are written.
int MkpatchlibMain(int argc, char** argv, bool in_process);

}  // namespace skq
