// The machine's calls: far calls, interrupt calls and software interrupts through the vector
// table, to the routines bound in its table.
#include <cstdio>
#include <exception>
#include <string>

#include "machine/layout.h"
#include "machine/machine.h"

namespace skq {

// Finds a free address in the segment and binds the routine there; a full segment is fatal. The
// returned address is what farCall, unbind or a vector needs to reach the routine.
FarPtr Machine::bind(uint16_t segment, std::string name, FarRoutine routine) {
    const auto at = routines_.freeAddress(segment);
    if (!at) {
        fatal("no room for the far routine " + name + " in segment " +
              farAddressText({segment, 0}).substr(0, 4));
    }
    bindAt(*at, std::move(name), std::move(routine));
    return *at;
}

void Machine::bindAt(FarPtr address, std::string name, FarRoutine routine) {
    routines_.bind(address, std::move(name), std::move(routine));
}

void Machine::unbind(FarPtr address) {
    routines_.unbind(address);
}

bool Machine::isBound(FarPtr address) const {
    return routines_.isBound(address);
}

uint32_t Machine::farCall(FarPtr target, std::initializer_list<Arg> args) {
    poll();
    // The local shared pointer keeps the routine alive through the call, even if it unbinds
    // itself.
    const auto routine = routines_.find(target);
    if (!routine) fatal("far call to " + farAddressText(target) + ", where no routine is bound");
    // The routine starts with zeroed registers except DS. They are dropped afterwards, so only the
    // returned value, DX:AX, reaches the caller.
    Regs regs;
    regs.ds = layout::ProgramDataSegment;
    CallFrame frame(regs, pushedWords(args));
    return guarded("far call", target, *routine, frame);
}

// Runs the routine and turns an exception from it into a fatal message. The name is looked up only
// after the failure, so it is empty if the routine has unbound itself.
uint32_t Machine::guarded(const char* kind, FarPtr target, const FarRoutine& routine,
                          CallFrame& frame) {
    try {
        return routine(frame);
    } catch (const std::exception& e) {
        // One line and the ordinary shutdown, not an abort that leaves the terminal raw.
        fatal(std::string(kind) + " to " + routines_.nameAt(target) + " at " +
              farAddressText(target) + " failed: " + e.what());
    }
}

void Machine::interruptCall(FarPtr handler) {
    const auto routine = routines_.find(handler);
    if (!routine) {
        fatal("interrupt call to " + farAddressText(handler) + ", where no routine is bound");
    }
    // The handler gets fresh registers that nobody reads back, unlike int86, where its changes
    // reach the caller.
    Regs regs;
    callWithInterruptsOff("interrupt call", handler, *routine, regs);
}

void Machine::int86(uint8_t vector, Regs& regs) {
    poll();
    // The vector is read from machine memory on each call, so a handler installed with setVector
    // takes effect at the next interrupt.
    const FarPtr handler = getVector(vector);
    const auto routine = routines_.find(handler);
    if (!routine) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02Xh", vector);
        fatal(std::string("INT ") + buf + " to " + farAddressText(handler) +
              ", where no routine is bound");
    }
    callWithInterruptsOff("software interrupt", handler, *routine, regs);
}

uint32_t Machine::callWithInterruptsOff(const char* kind, FarPtr target, const FarRoutine& routine,
                                        Regs& regs) {
    // No words are pushed: a handler that tries to read an argument throws, which guarded makes
    // fatal.
    CallFrame frame(regs, {});
    // The interrupt flag returns to its earlier state, not simply to on, so a nested call leaves
    // interrupts off for the outer handler.
    const uint16_t saved = flags();
    if_ = false;
    const uint32_t result = guarded(kind, target, routine, frame);
    if_ = (saved & FlagIF) != 0;  // the return from interrupt: not a poll point of its own
    return result;
}

FarPtr Machine::getVector(uint8_t vector) const {
    // Each vector is a 4-byte far pointer, so vector 10h lies at offset 40h.
    return memory_.readFar(FarPtr(layout::VectorTableSegment, uint16_t(vector * 4)));
}

void Machine::setVector(uint8_t vector, FarPtr handler) {
    memory_.writeFar(FarPtr(layout::VectorTableSegment, uint16_t(vector * 4)), handler);
}

FarPtr Machine::bindOnce(const std::string& name, uint16_t segment, FarRoutine routine) {
    // The name alone is the key: a later call with the same name gets the first address back, and
    // its segment and routine are ignored.
    FarPtr& address = local<FarPtr>("routine:" + name);
    if (address.isNull()) address = bind(segment, name, std::move(routine));
    return address;
}

}  // namespace skq
