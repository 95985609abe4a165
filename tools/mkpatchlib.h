// mkpatchlib's whole command line, callable from a main or in process.
#pragma once

namespace skq {

// Runs mkpatchlib on argv and gives its exit code, from a main or in process alike; only the
// files it names are written.
int MkpatchlibMain(int argc, char** argv);

}  // namespace skq
