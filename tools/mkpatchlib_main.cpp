/*
 * Hands the process's arguments to MkpatchlibMain, whose result becomes the exit status.
 */
#include "tools/mkpatchlib.h"

int main(int argc, char** argv) {
    return skq::MkpatchlibMain(argc, argv);
}
