// The patch block cache: DOS memory blocks that patches read from disk are handed to the driver
// in. Blocks are reused, never given back one by one; the last library's release gives them all
// back. The driver returns a block through msApplFreeCB, possibly at interrupt time, which only
// clears one state word.
#include "driverlib/talmo.h"
#include "driverlib/talmo_patch_internal.h"
#include "machine/layout.h"

namespace skq {

namespace talmo {

FarPtr PatchPtrs[PatchBlockCount] = {};
int32_t PatchLength[PatchBlockCount] = {};
int16_t PatchState[PatchBlockCount] = {};
int16_t FreeMax = 0;

namespace {

// The machine that the callback, the blocks and the libraries belong to (Machine::serial()).
uint64_t owner = 0;
FarPtr callbackAddress;

void markCurrentMachine() {
    if (ownedByCurrentMachine()) return;
    owner = machine().serial();
    callbackAddress = {};
}

}  // namespace

bool ownedByCurrentMachine() {
    return owner != 0 && owner == machine().serial();
}

uint32_t OurFreeCBCallBack(CallFrame& frame) {
    (void)frame.word();  // han
    (void)frame.word();  // patch
    const FarPtr fptr = frame.far();
    (void)frame.dword();  // filler
    FreePatchBlock(fptr);
    return 0;
}

FarPtr OurFreeCBCallBackAddress() {
    markCurrentMachine();
    if (callbackAddress.isNull())
        callbackAddress =
            machine().bind(layout::ProgramCodeSegment, "OurFreeCBCallBack", OurFreeCBCallBack);
    return callbackAddress;
}

void releasePatchBlocks() {
    for (int i = 0; i < FreeMax; ++i) FreeBuffer(PatchPtrs[i]);
    for (int i = 0; i < PatchBlockCount; ++i) {
        PatchPtrs[i] = {};
        PatchLength[i] = 0;
        PatchState[i] = 0;
    }
    FreeMax = 0;
}

void resetPatchCacheForTests() {
    if (!ownedByCurrentMachine()) FreeMax = 0;  // the blocks went with their machine
    releasePatchBlocks();
    owner = 0;
    callbackAddress = {};
}

}  // namespace talmo

using namespace talmo;

FarPtr GetPatchBlock(int16_t len) {
    // First fit: the first free block that is long enough, however much longer.
    for (int i = 0; i < FreeMax; ++i) {
        if (PatchState[i] == 0 && PatchLength[i] >= int32_t(len)) {
            PatchState[i] = -1;
            return PatchPtrs[i];
        }
    }
    if (FreeMax >= PatchBlockCount) return {};
    const FarPtr block = AllocateBuffer(len);
    if (block.isNull()) return {};
    markCurrentMachine();
    PatchPtrs[FreeMax] = block;
    PatchLength[FreeMax] = len;
    PatchState[FreeMax] = -1;
    ++FreeMax;
    return block;
}

void FreePatchBlock(FarPtr a) {
    // Only the start of a block names it; an address inside one frees nothing.
    for (int i = 0; i < PatchBlockCount; ++i) {
        if (PatchPtrs[i] == a) {
            PatchState[i] = 0;
            return;
        }
    }
}

}  // namespace skq
