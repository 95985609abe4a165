// The table of far routines: host routines bound at far addresses, found again by a far call,
// an interrupt call or a software interrupt.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/cpu.h"
#include "machine/far_ptr.h"

namespace skq {

class FarRoutines {
  public:
    // Each routine takes this many bytes of its segment.
    static constexpr uint16_t RoutineBytes = 4;

    // The next address in segment with no routine, nothing when the segment is full. The search
    // goes on from the last address given and wraps once, so that unbound addresses come back.
    std::optional<FarPtr> freeAddress(uint16_t segment);
    void bind(FarPtr at, std::string name, FarRoutine routine);
    void unbind(FarPtr at) { routines_.erase(at.toDword()); }
    bool isBound(FarPtr at) const { return routines_.count(at.toDword()) != 0; }
    // The routine at the address, kept alive while it runs even when it unbinds itself; null
    // when none is bound there.
    std::shared_ptr<FarRoutine> find(FarPtr at) const;
    // The name the routine at the address was bound with; empty when none is bound there.
    std::string nameAt(FarPtr at) const;

  private:
    struct Bound {
        std::string name;
        std::shared_ptr<FarRoutine> routine;
    };
    std::map<uint32_t, Bound> routines_;  // by seg:off as a dword
    std::map<uint16_t, uint32_t> nextOffset_;
};

// The words a caller pushes for its arguments, in declared order (a dword high word first).
std::vector<uint16_t> pushedWords(std::initializer_list<Arg> args);

// "SSSS:OOOO", for messages.
std::string farAddressText(FarPtr p);

}  // namespace skq
