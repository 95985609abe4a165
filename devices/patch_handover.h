// Which patch the blocks of a library's data on disk belong to, for the devices that take patches
// in blocks: the program asks the block size (a size question) before each block, and the block
// that follows the answer is the patch's that asked.
#pragma once
#include <optional>

#include "devices/backend.h"

namespace skq::devices {

enum class PatchCall {
    SizeQuestion,  // answer the block size; the hand-over of this patch begins or goes on
    DiskBlock,     // the next block of the patch being handed over
    Whole,         // the whole patch in one call: any hand-over before it has ended
};

// Handover: the device's own record of a patch coming in blocks, with at least the fields
// channel, patch, slot and blockDue. end(): the device ends the hand-over it had (and resets it).
template <class Handover, class End>
PatchCall routePatchCall(std::optional<Handover>& handover, int channel, int patch, int slot,
                         const PatchBlock& block, End end) {
    const bool same = handover && handover->channel == channel && handover->patch == patch;
    if (block.sizeQuestion()) {
        if (!same) {
            end();
            handover = Handover{};
            handover->channel = channel;
            handover->patch = patch;
            handover->slot = slot;
        }
        handover->blockDue = true;
        return PatchCall::SizeQuestion;
    }
    if (same && handover->blockDue) return PatchCall::DiskBlock;
    end();
    return PatchCall::Whole;
}

}  // namespace skq::devices
