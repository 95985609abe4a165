// Real-mode addresses: a segment:offset far pointer and the 20-bit linear address it names.
#pragma once
#include <compare>
#include <cstdint>

namespace skq {

// A linear address in the machine's memory (segment * 16 + offset).
struct LinearAddress {
    uint32_t value = 0;
    constexpr auto operator<=>(const LinearAddress&) const = default;
};

// A far pointer. In memory it is stored offset first, then segment (Intel order);
// as a 32-bit value the segment is the high word.
struct FarPtr {
    uint16_t off = 0;
    uint16_t seg = 0;

    constexpr FarPtr() = default;
    constexpr FarPtr(uint16_t segment, uint16_t offset) : off(offset), seg(segment) {}

    static constexpr FarPtr fromDword(uint32_t v) {
        return FarPtr(static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v));
    }
    constexpr uint32_t toDword() const { return (uint32_t(seg) << 16) | off; }
    constexpr bool isNull() const { return seg == 0 && off == 0; }
    constexpr LinearAddress linear() const { return {uint32_t(seg) * 16u + off}; }

    // Far arithmetic: only the offset moves, wrapping within the segment.
    constexpr FarPtr operator+(int32_t n) const {
        return FarPtr(seg, static_cast<uint16_t>(off + n));
    }
    constexpr FarPtr operator-(int32_t n) const { return *this + (-n); }

    // Huge pointer normalisation: the same linear address with an offset of 0 to 15 (in the high
    // memory area, above FFFF0h, the segment stays FFFFh and the offset takes the rest).
    constexpr FarPtr normalized() const { return fromLinear(linear()); }
    static constexpr FarPtr fromLinear(LinearAddress a) {
        if (a.value >= 0xFFFF0u) return FarPtr(0xFFFF, static_cast<uint16_t>(a.value - 0xFFFF0u));
        return FarPtr(static_cast<uint16_t>(a.value >> 4), static_cast<uint16_t>(a.value & 15));
    }
    // Huge arithmetic: moves the linear address and normalises, so it may cross 64 KiB.
    constexpr FarPtr hugeAdd(int32_t n) const {
        return fromLinear({static_cast<uint32_t>(int64_t(linear().value) + n)});
    }

    constexpr bool operator==(const FarPtr&) const = default;
};

}  // namespace skq
