// The timer multiplexer: one PC timer interrupt shared among the open devices, the program's own
// callbacks and the interrupt 08h handler that was in place before (kept at 18.2 calls a second).
#include <cstdlib>

#include "guest/talmo/talmo.h"
#include "machine/layout.h"

namespace skq {

namespace talmo {

namespace {

constexpr uint8_t PitChannel0Mode3LowHigh = 0x36;  // channel 0, low then high byte, mode 3, binary

// Counts wrap as the 32-bit registers of the PC would, instead of overflowing.
int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(uint32_t(a) + uint32_t(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(uint32_t(a) - uint32_t(b));
}

// Program timer channel 0 with divisor (0 standing for 65536).
void programtimer(uint16_t divisor) {
    Machine& m = machine();
    const uint16_t flags = m.flags();
    m.cli();
    m.out(PitControlPort, PitChannel0Mode3LowHigh);
    m.out(PitChannel0Port, static_cast<uint8_t>(divisor));
    m.out(PitChannel0Port, static_cast<uint8_t>(divisor >> 8));
    m.restoreFlags(flags);
}

// Recompute the timer divisor from the slots and hook or unhook interrupt 08h. Interrupts are
// disabled while it runs.
void setuptimer() {
    Machine& m = machine();
    Statics& s = statics();
    TimerSlot* timers = s.timers;
    TimerSlot& prev = timers[0];
    // The vector found the first time is kept for good, also across unhooking and hooking again.
    if (prev.callBack.isNull()) {
        prev.callBack = m.getVector(TimerVector);
        prev.divisor = BiosTimerDivisor;
        prev.divCount = 0;
    }

    int32_t minDiv = BiosTimerDivisor;
    int64_t minDivDelta = BiosTimerDivisor;
    int otherCount = 0;
    for (int i = 1; i < TimerSlots; ++i) {
        if (timers[i].handle == 0) continue;
        ++otherCount;
        if (timers[i].divisor != 0 && timers[i].divisor < minDiv) minDiv = timers[i].divisor;
        for (int j = 0; j < TimerSlots; ++j) {
            if (j == i || timers[j].handle == 0) continue;
            const int64_t delta = std::llabs(int64_t(timers[i].divisor) - timers[j].divisor);
            if (delta != 0 && delta < minDivDelta) minDivDelta = delta;
        }
    }

    if (otherCount == 0 && s.timerhooked) {
        m.setVector(TimerVector, prev.callBack);
        s.timerhooked = 0;
    }
    if (otherCount != 0 && !s.timerhooked) {
        m.setVector(TimerVector, ourintvectAddress());
        s.timerhooked = -1;
    }

    // The fastest client's rate, unless two slots are closer together than that: then their
    // spacing, but never finer than 8192 counts unless a client itself is faster.
    int32_t timerVal = minDiv;
    if (minDiv > minDivDelta) {
        if (minDivDelta >= MinSharedDivisor)
            timerVal = static_cast<int32_t>(minDivDelta);
        else if (timerVal > MinSharedDivisor)
            timerVal = MinSharedDivisor;
    }
    programtimer(static_cast<uint16_t>(timerVal));
    s.curtimerdiv = timerVal;
}

// The interrupt 08h handler.
uint32_t ourintvect(CallFrame&) {
    // The registers, the data segment and the direction flag are the host's own here; nothing to
    // save or load.
    Machine& m = machine();
    Statics& st = statics();
    bool didEOI = false;
    auto endOfInterrupt = [&] {
        m.out(PicCommandPort, PicEndOfInterrupt);
        didEOI = true;
    };

    st.curtimerslop = wrapAdd(st.curtimerslop, st.curtimerdiv);
    ++st.curnestedtimer;
    // Two activations already serving the slots: the counts wait in curtimerslop.
    if (st.curnestedtimer < 3) {
        const int32_t timercount = st.curtimerslop;
        st.curtimerslop = 0;
        for (int i = 0; i < TimerSlots; ++i) {
            TimerSlot& s = st.timers[i];
            if (s.handle == 0 || s.callBack.isNull()) continue;
            s.divCount = wrapAdd(s.divCount, timercount);
            // The end of interrupt goes out before any client routine runs.
            if (i != 0 && !didEOI) endOfInterrupt();
            if (s.semaphore != 0 || s.divCount < s.divisor) continue;
            s.divCount = wrapSub(s.divCount, s.divisor);
            ++s.semaphore;
            if (i != 0) {
                m.sti();
                m.farCall(s.callBack, {});
            } else {
                // The previous handler sees a real interrupt and gives the end of interrupt.
                didEOI = true;
                m.interruptCall(s.callBack);
            }
            m.cli();
            --s.semaphore;
        }
    }
    --st.curnestedtimer;
    if (!didEOI) endOfInterrupt();
    return 0;
}

}  // namespace

int findhandleindex(int16_t han) {
    const TimerSlot* timers = statics().timers;
    for (int i = 0; i < TimerSlots; ++i)
        if (timers[i].handle == han) return i;
    return -1;
}

FarPtr ourintvectAddress() {
    return machine().bindOnce("ourintvect", layout::ProgramCodeSegment, ourintvect);
}

}  // namespace talmo

using namespace talmo;

int32_t TALMORateToDivisor(int32_t rate) {
    if (rate == 0) return BiosTimerDivisor;
    return static_cast<int32_t>(PitInputHz) / rate;
}

int16_t TALMORegisterTimer(int16_t han, FarPtr addr, int32_t divisor) {
    // 0 is no handle, and -1 is the previous handler's own slot, which no client may take over.
    if (han == 0 || han == -1) return 0;
    Machine& m = machine();
    TimerSlot* timers = statics().timers;
    m.cli();
    timers[0].handle = -1;  // so slot 0 is never found free

    int16_t result = 0;
    if (!addr.isNull()) {
        int i = findhandleindex(han);
        if (i < 0) i = findhandleindex(0);
        if (i >= 0) {
            // A handle registered again starts counting afresh.
            timers[i].handle = han;
            timers[i].divisor = divisor;
            timers[i].divCount = 0;
            timers[i].callBack = addr;
            timers[i].semaphore = 0;
            result = -1;
        }
    } else {
        const int i = findhandleindex(han);
        if (i >= 0) {
            timers[i].handle = 0;
            timers[i].divisor = 0;
            timers[i].divCount = 0;
            timers[i].callBack = {};
            result = -1;
        }
    }

    if (result) setuptimer();
    m.sti();
    return result;
}

}  // namespace skq
