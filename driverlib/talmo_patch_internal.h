// The talmo library's state for patch libraries and the patch block cache, and its internal
// routines. The state lives in ordinary host memory; the blocks, the index, the patch data and
// the release callback, which the driver reaches, live in machine memory. Declared here so that
// the tests can inspect it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "machine/cpu.h"
#include "machine/dos_files.h"
#include "machine/far_ptr.h"

namespace skq::talmo {

// ---- Patch libraries ----

// One loaded library; free while han is 0.
struct PatchLibEntry {
    int16_t han;       // the MIDI device it belongs to
    FarPtr ms;         // the device's services table
    int32_t poffset;   // file offset of the "krop" identifier, 8 bytes before the index
    DosStream* fp;     // the open file while the patch data stays on disk, else null
    FarPtr fpKROI;     // the 4096-byte index
    FarPtr fpKROD;     // the patch data (everything after the index) when held in memory
    uint32_t datalen;  // bytes of patch data after the index, wherever they are
};

constexpr int PatchLibCount = 4;
constexpr size_t FnameBytes = 100;  // with the terminating zero

extern PatchLibEntry PatchLibs[PatchLibCount];
extern char fname[FnameBytes];  // the last candidate name built for the search

// ---- Patch block cache ----

constexpr int PatchBlockCount = 64;

extern FarPtr PatchPtrs[PatchBlockCount];
extern int32_t PatchLength[PatchBlockCount];
extern int16_t PatchState[PatchBlockCount];  // 0 free, -1 in use (lent to the driver)
extern int16_t FreeMax;                      // entries 0 to FreeMax - 1 are valid

// The driver's msApplFreeCB: (han, patch, fptr, filler), marks the block at fptr free.
uint32_t OurFreeCBCallBack(CallFrame& frame);
// Its far address in the program's code segment (bound in the process's current machine on
// first use).
FarPtr OurFreeCBCallBackAddress();
// Give every block back to DOS and empty the table.
void releasePatchBlocks();
// Whether the callback, the blocks and the libraries belong to the process's current machine
// (false once it was replaced, and before any of them exists).
bool ownedByCurrentMachine();

// ---- Tests ----

// Back to the state at program start. Libraries of the current machine are released (their
// files closed, their blocks given back); those of a machine that was replaced are forgotten
// (the host object of a file kept open is then dropped unclosed). Tests call it before they
// replace the machine, and again after, when an earlier test may have left state behind.
void resetPatchForTests();
void resetPatchCacheForTests();  // the cache's part of it

}  // namespace skq::talmo
