/*
 * Keeps host routines in a map keyed by far address and turns call arguments into pushed words.
 * Choosing an address and binding it are separate steps: freeAddress reserves nothing.
 */
#include "machine/far_routines.h"

#include <cstdio>

namespace skq {

std::optional<FarPtr> FarRoutines::freeAddress(uint16_t segment) {
    constexpr uint32_t AlignMask = 0x10000 - RoutineBytes;
    uint32_t& next = nextOffset_[segment];
    for (uint32_t tried = 0; tried < 0x10000 / RoutineBytes;
         ++tried, next = (next + RoutineBytes) & AlignMask) {
        // The mask wraps the offset: after FFFCh comes 0. All 16384 slots are tried before giving
        // up.
        const FarPtr at(segment, uint16_t(next));
        if (isBound(at)) continue;
        next = (next + RoutineBytes) & AlignMask;
        return at;
    }
    return std::nullopt;
}

void FarRoutines::bind(FarPtr at, std::string name, FarRoutine routine) {
    // Binding at a used address replaces the entry; a caller still holding the old routine keeps
    // it alive.
    routines_[at.toDword()] = {std::move(name), std::make_shared<FarRoutine>(std::move(routine))};
}

std::string FarRoutines::nameAt(FarPtr at) const {
    auto it = routines_.find(at.toDword());
    return it == routines_.end() ? std::string() : it->second.name;
}

std::shared_ptr<FarRoutine> FarRoutines::find(FarPtr at) const {
    auto it = routines_.find(at.toDword());
    return it == routines_.end() ? nullptr : it->second.routine;
}

std::vector<uint16_t> pushedWords(std::initializer_list<Arg> args) {
    std::vector<uint16_t> words;
    words.reserve(args.size() * 2);
    for (const Arg& a : args) {
        // 12345678h becomes 1234h, 5678h, the order in which CallFrame::dword reads them.
        if (a.size == Arg::Size::Dword) words.push_back(uint16_t(a.value >> 16));
        words.push_back(uint16_t(a.value));
    }
    return words;
}

std::string farAddressText(FarPtr p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X:%04X", p.seg, p.off);
    return buf;
}

}  // namespace skq
