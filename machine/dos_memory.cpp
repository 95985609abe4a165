#include "machine/dos_memory.h"

#include <algorithm>

namespace skq {

DosArena::DosArena(uint16_t first_segment, uint32_t paragraphs)
    : first_(first_segment), size_(paragraphs) {}

std::optional<uint16_t> DosArena::allocate(uint16_t paragraphs) {
    // Walk the blocks in address order; the first gap that holds the request wins.
    // A block of 0 paragraphs still takes its paragraph, so that its segment is its own.
    const uint32_t need = std::max<uint32_t>(paragraphs, 1);
    uint32_t start = first_;
    const uint32_t end = uint32_t(first_) + size_;
    for (const auto& [block, length] : blocks_) {
        if (block >= start + need) break;
        start = std::max(start, block + std::max<uint32_t>(length, 1));
    }
    if (start + need > end || start > 0xFFFF) return std::nullopt;
    blocks_[start] = paragraphs;
    return uint16_t(start);
}

bool DosArena::release(uint16_t segment) {
    return blocks_.erase(segment) == 1;
}

uint32_t DosArena::largestFree() const {
    uint32_t best = 0, start = first_;
    for (const auto& [block, length] : blocks_) {
        if (block > start) best = std::max(best, block - start);
        start = std::max(start, block + std::max<uint32_t>(length, 1));
    }
    uint32_t end = uint32_t(first_) + size_;
    if (end > start) best = std::max(best, end - start);
    return best;
}

uint32_t DosArena::totalFree() const {
    uint32_t used = 0;
    for (const auto& [block, length] : blocks_) used += std::max<uint32_t>(length, 1);
    return used >= size_ ? 0 : size_ - used;
}

std::optional<FarPtr> StaticArea::place(uint32_t bytes) {
    constexpr uint32_t SegmentBytes = 0x10000;
    next_ = (next_ + 1) & ~1u;  // word aligned
    // Even no bytes need an address inside the segment: past its end, offset 0 would come back.
    if (next_ >= SegmentBytes || bytes > SegmentBytes - next_) return std::nullopt;
    const FarPtr at(segment_, uint16_t(next_));
    next_ += bytes;
    return at;
}

}  // namespace skq
