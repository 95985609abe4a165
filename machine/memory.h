// The machine's real-mode memory, reached only through these little-endian accessors.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "machine/far_ptr.h"
#include "machine/layout.h"

namespace skq {

class Memory {
  public:
    Memory();

    uint8_t read8(FarPtr p) const { return read8(p.linear()); }
    uint16_t read16(FarPtr p) const { return read16(p.linear()); }
    uint32_t read32(FarPtr p) const { return read32(p.linear()); }
    FarPtr readFar(FarPtr p) const { return FarPtr::fromDword(read32(p)); }
    void write8(FarPtr p, uint8_t v) { write8(p.linear(), v); }
    void write16(FarPtr p, uint16_t v) { write16(p.linear(), v); }
    void write32(FarPtr p, uint32_t v) { write32(p.linear(), v); }
    void writeFar(FarPtr p, FarPtr v) { write32(p, v.toDword()); }

    uint8_t read8(LinearAddress a) const;
    uint16_t read16(LinearAddress a) const;
    uint32_t read32(LinearAddress a) const;
    void write8(LinearAddress a, uint8_t v);
    void write16(LinearAddress a, uint16_t v);
    void write32(LinearAddress a, uint32_t v);

    // Block copies over consecutive linear addresses (huge semantics: they may cross 64 KiB).
    // Addresses past the end of memory wrap around, as on the 20-bit bus with A20 enabled.
    void readBytes(FarPtr p, std::span<uint8_t> out) const;
    void writeBytes(FarPtr p, std::span<const uint8_t> in);
    std::vector<uint8_t> bytes(FarPtr p, uint32_t count) const;
    void fill(FarPtr p, uint32_t count, uint8_t value);

    // Text of a field: up to the first NUL or max_len bytes, whichever comes first.
    std::string readString(FarPtr p, uint32_t max_len) const;
    // Writes s and a terminating NUL.
    void writeString(FarPtr p, const std::string& s);

    // Video memory cells written since the last call (cell index 0 .. 1999), for the screen
    // painter.
    std::vector<int> takeDirtyCells();

    void clear();

  private:
    void markDirty(uint32_t linear);
    std::vector<uint8_t> ram_;
    std::vector<bool> dirty_;
    bool anyDirty_ = false;
};

}  // namespace skq
