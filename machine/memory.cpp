/*
 * Keeps guest RAM as one flat byte array, and beside it a flag for each screen cell that a write
 * has touched. Word and dword accesses are built from byte accesses, while fill and writeString go
 * through writeBytes, so both paths wrap addresses and mark cells through markDirty. The flags
 * stay set until takeDirtyCells hands them over or clear drops them.
 */
#include "machine/memory.h"

#include <algorithm>

namespace skq {

namespace {

constexpr uint32_t VideoBase = uint32_t(layout::VideoSegment) * 16;
constexpr uint32_t VideoBytes = layout::ScreenColumns * layout::ScreenRows * 2;

uint32_t wrap(uint32_t linear) {
    return linear % layout::MemorySize;
}

}  // namespace

Memory::Memory() : ram_(layout::MemorySize, 0), dirty_(VideoBytes / 2, false) {}

uint8_t Memory::read8(LinearAddress a) const {
    return ram_[wrap(a.value)];
}

// Each byte wraps by itself, so a word at the last address takes its high byte from address 0.
uint16_t Memory::read16(LinearAddress a) const {
    return uint16_t(read8(a) | (read8({a.value + 1}) << 8));
}

uint32_t Memory::read32(LinearAddress a) const {
    return uint32_t(read16(a)) | (uint32_t(read16({a.value + 2})) << 16);
}

void Memory::write8(LinearAddress a, uint8_t v) {
    uint32_t at = wrap(a.value);
    ram_[at] = v;
    markDirty(at);
}

void Memory::write16(LinearAddress a, uint16_t v) {
    write8(a, uint8_t(v));
    write8({a.value + 1}, uint8_t(v >> 8));
}

void Memory::write32(LinearAddress a, uint32_t v) {
    write16(a, uint16_t(v));
    write16({a.value + 2}, uint16_t(v >> 16));
}

void Memory::readBytes(FarPtr p, std::span<uint8_t> out) const {
    uint32_t at = wrap(p.linear().value);
    size_t done = 0;
    while (done < out.size()) {
        // A run stops at the end of RAM and the next starts at address 0, so a block longer than
        // memory goes round again.
        size_t run = std::min<size_t>(out.size() - done, layout::MemorySize - at);
        std::copy_n(ram_.begin() + at, run, out.begin() + done);
        done += run;
        at = 0;
    }
}

void Memory::writeBytes(FarPtr p, std::span<const uint8_t> in) {
    uint32_t at = wrap(p.linear().value);
    size_t done = 0;
    while (done < in.size()) {
        size_t run = std::min<size_t>(in.size() - done, layout::MemorySize - at);
        std::copy_n(in.begin() + done, run, ram_.begin() + at);
        // Skips the per-byte marking for blocks that miss the screen; for one that overlaps it,
        // markDirty drops the bytes outside.
        if (at < VideoBase + VideoBytes && at + run > VideoBase) {
            for (size_t i = 0; i < run; ++i) markDirty(uint32_t(at + i));
        }
        done += run;
        at = 0;
    }
}

std::vector<uint8_t> Memory::bytes(FarPtr p, uint32_t count) const {
    std::vector<uint8_t> out(count);
    readBytes(p, out);
    return out;
}

void Memory::fill(FarPtr p, uint32_t count, uint8_t value) {
    std::vector<uint8_t> block(count, value);
    writeBytes(p, block);
}

std::string Memory::readString(FarPtr p, uint32_t max_len) const {
    std::string s;
    uint32_t base = p.linear().value;
    for (uint32_t i = 0; i < max_len; ++i) {
        // The address is wrapped for every byte, so a string may run over the end of memory. With
        // no NUL in max_len bytes, exactly max_len characters come back.
        uint8_t c = read8(LinearAddress{base + i});
        if (c == 0) break;
        s.push_back(char(c));
    }
    return s;
}

void Memory::writeString(FarPtr p, const std::string& s) {
    std::vector<uint8_t> block(s.begin(), s.end());
    block.push_back(0);
    writeBytes(p, block);
}

std::vector<int> Memory::takeDirtyCells() {
    std::vector<int> cells;
    if (!anyDirty_) return cells;
    // Cells come out in ascending order, which lets paintCells write neighbours without moving the
    // cursor between them.
    for (size_t i = 0; i < dirty_.size(); ++i) {
        if (dirty_[i]) {
            cells.push_back(int(i));
            dirty_[i] = false;
        }
    }
    anyDirty_ = false;
    return cells;
}

void Memory::clear() {
    std::fill(ram_.begin(), ram_.end(), 0);
    std::fill(dirty_.begin(), dirty_.end(), false);
    // Zeroed video memory is not reported as changed: the next takeDirtyCells returns nothing
    // until something is written.
    anyDirty_ = false;
}

// Expects a wrapped address. Character and attribute share a cell: offsets 160 and 161 both mark
// cell 80.
void Memory::markDirty(uint32_t linear) {
    if (linear < VideoBase || linear >= VideoBase + VideoBytes) return;
    dirty_[(linear - VideoBase) / 2] = true;
    anyDirty_ = true;
}

}  // namespace skq
