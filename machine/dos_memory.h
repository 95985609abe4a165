// DOS's conventional memory arena: blocks counted in 16-byte paragraphs (INT 21h 48h / 49h).
#pragma once
#include <cstdint>
#include <map>
#include <optional>

#include "machine/far_ptr.h"

namespace skq {

class DosArena {
  public:
    // Manages the paragraphs [first_segment, first_segment + paragraphs).
    DosArena(uint16_t first_segment, uint32_t paragraphs);

    // Allocate n paragraphs: the segment of the new block, or nothing when no free run is large
    // enough. First fit, lowest address first. A request for 0 paragraphs gets a block of 0.
    std::optional<uint16_t> allocate(uint16_t paragraphs);
    // Release the block that starts at segment; false (and nothing changes) when no block does.
    bool release(uint16_t segment);

    uint32_t largestFree() const;  // paragraphs in the largest free run
    uint32_t totalFree() const;
    size_t blocksInUse() const { return blocks_.size(); }
    uint16_t firstSegment() const { return first_; }
    uint32_t paragraphs() const { return size_; }

  private:
    uint16_t first_;
    uint32_t size_;
    std::map<uint32_t, uint32_t> blocks_;  // start paragraph -> length in paragraphs
};

// Program statics placed one after the other, word aligned, in one 64 KiB segment.
class StaticArea {
  public:
    explicit StaticArea(uint16_t segment) : segment_(segment) {}
    // Where the next bytes go, or nothing when they do not fit.
    std::optional<FarPtr> place(uint32_t bytes);

  private:
    uint16_t segment_;
    uint32_t next_ = 0;
};

}  // namespace skq
