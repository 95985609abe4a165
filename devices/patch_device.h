// What the devices that take patches from a library in blocks share: msPreLoadPatch routed to
// a size question (answered with block_size), a block from disk of the patch being handed over
// (kept until the next timer tick, at most hold_blocks of them) or a whole patch in one call;
// the patches held as mspatches shows them; a hand-over dropped when the library gives its patch
// up, and one that ends short of a whole patch counted as refused.
#pragma once
#include <cstdint>
#include <optional>

#include "devices/backend.h"
#include "devices/patch_handover.h"
#include "devices/patch_settings.h"
#include "records/midi.h"
#include "records/patchlib_format.h"

namespace skq::devices {

// Handover: the device's record of a patch coming in blocks, with at least the fields channel,
// patch, slot, blockDue, bytes, taken and refused.
template <class Handover>
class PatchDevice : public MidiBackend {
  public:
    PatchAnswer preLoadPatch(int channel, int patch, const PatchBlock& block,
                             uint64_t now_counts) final {
        if (!patchesOpen()) return {};
        beforePatch(now_counts);
        const int slot = (channel == PercussionChannel ? PercussionSlots : 0) + (patch & 0x7F);
        switch (routePatchCall(handover_, channel, patch, slot, block, [this] { endHandover(); })) {
            case PatchCall::SizeQuestion:
                return {patches_.block_size, false};
            case PatchCall::DiskBlock:
                handover_->blockDue = false;
                diskBlock(*handover_, block);
                if (heldBlocks_ >= patches_.hold_blocks) return {0, false};
                ++heldBlocks_;
                return {1, true};
            case PatchCall::Whole:
                break;
        }
        wholePatch(slot, block);
        return {};  // the library's own data: nothing to keep
    }

    const PatchSlots* loadedPatches() const final { return &loaded_; }

    uint16_t unloadPatch(int channel, int patch) final {
        // The library gave the patch up half way: what came of it is dropped.
        if (handover_ && handover_->channel == channel && handover_->patch == patch)
            handover_.reset();
        return 0;
    }

  protected:
    static constexpr int PercussionChannel = midi::PercussionChannel;
    static constexpr int PercussionSlots = patchlib::FirstPercussionPatch;

    explicit PatchDevice(const PatchSettings& patches) : patches_(patches) {}

    // Whether the device is open and takes patches.
    virtual bool patchesOpen() const = 0;
    // Before a patch call: the device brought up to machine time now_counts, if it wants.
    virtual void beforePatch(uint64_t now_counts) { (void)now_counts; }
    // The next block from disk of the patch being handed over.
    virtual void diskBlock(Handover& h, const PatchBlock& block) = 0;
    // A whole patch in one call, for slot (melodic program n at n, percussion key k at 128 + k).
    virtual void wholePatch(int slot, const PatchBlock& block) = 0;

    // A hand-over that ends short of a whole patch is a cut patch.
    void endHandover() {
        if (!handover_) return;
        if (!handover_->taken && !handover_->refused && !handover_->bytes.empty()) ++refused_;
        handover_.reset();
    }

    PatchSettings patches_;
    std::optional<Handover> handover_;
    size_t heldBlocks_ = 0;  // disk blocks kept until the next timer tick gives them back
    uint64_t refused_ = 0;   // patches refused
    PatchSlots loaded_;      // the patches held
};

}  // namespace skq::devices
