// The patch block cache: DOS memory blocks that patches read from disk are handed to the driver
// in. Blocks are reused, never given back one by one; the last library's release gives them all
// back. The driver returns a block through msApplFreeCB, possibly at interrupt time, which only
// clears one state word.
#include "guest/talmo/talmo.h"
#include "machine/layout.h"

namespace skq {

namespace talmo {

uint32_t OurFreeCBCallBack(CallFrame& frame) {
    (void)frame.word();  // han
    (void)frame.word();  // patch
    const FarPtr fptr = frame.far();
    (void)frame.dword();  // filler
    FreePatchBlock(fptr);
    return 0;
}

FarPtr OurFreeCBCallBackAddress() {
    return machine().bindOnce("OurFreeCBCallBack", layout::ProgramCodeSegment, OurFreeCBCallBack);
}

void releasePatchBlocks() {
    Statics& s = statics();
    for (int i = 0; i < s.FreeMax; ++i) FreeBuffer(s.PatchPtrs[i]);
    for (int i = 0; i < PatchBlockCount; ++i) {
        s.PatchPtrs[i] = {};
        s.PatchLength[i] = 0;
        s.PatchState[i] = 0;
    }
    s.FreeMax = 0;
}

}  // namespace talmo

using namespace talmo;

FarPtr GetPatchBlock(int16_t len) {
    Statics& s = statics();
    // First fit: the first free block that is long enough, however much longer.
    for (int i = 0; i < s.FreeMax; ++i) {
        if (s.PatchState[i] == 0 && s.PatchLength[i] >= int32_t(len)) {
            s.PatchState[i] = -1;
            return s.PatchPtrs[i];
        }
    }
    if (s.FreeMax >= PatchBlockCount) return {};
    const FarPtr block = AllocateBuffer(len);
    if (block.isNull()) return {};
    s.PatchPtrs[s.FreeMax] = block;
    s.PatchLength[s.FreeMax] = len;
    s.PatchState[s.FreeMax] = -1;
    ++s.FreeMax;
    return block;
}

void FreePatchBlock(FarPtr a) {
    // Only the start of a block names it; an address inside one frees nothing.
    Statics& s = statics();
    for (int i = 0; i < PatchBlockCount; ++i) {
        if (s.PatchPtrs[i] == a) {
            s.PatchState[i] = 0;
            return;
        }
    }
}

}  // namespace skq
