// The talmo library's own state for device discovery, the timer multiplexer and device opening,
// and its internal routines. The state lives in ordinary host memory; only what the driver
// reaches lives in machine memory. Declared here so that the tests can inspect it.
#pragma once
#include <cstdint>

#include "machine/cpu.h"
#include "machine/far_ptr.h"

namespace skq::talmo {

// ---- Device discovery ----

// A remembered timer rate: a device handle and the timer-tick calls per second it wants.
// The pair is free while its handle is 0.
struct DeviceRate {
    int16_t handle;
    int16_t ticks;
};

constexpr int DoregPairs = 16;  // pair 0 is never used, so 15 devices are remembered

extern int16_t lh;                    // handle the next find continues from; 0: the first device
extern DeviceRate doreg[DoregPairs];  // written only by a successful general query

// The pair among 1 to 15 that holds han, or -1.
int finddoreg(int16_t han);

// ---- Timer multiplexer ----

// One slot of the multiplexer. Slot 0 is the previous interrupt 08h handler (handle -1).
struct TimerSlot {
    int16_t handle;     // owner; 0: free
    FarPtr callBack;    // routine without arguments or result
    int16_t semaphore;  // calls of callBack in progress
    int32_t divisor;    // timer input counts between two calls
    int32_t divCount;   // counts accumulated towards the next call
};

constexpr int TimerSlots = 16;
constexpr uint8_t TimerVector = 0x08;
constexpr int32_t BiosTimerDivisor = 65536;
constexpr int32_t MinSharedDivisor = 8192;  // closest spacing the timer is driven at for near rates

extern TimerSlot timers[TimerSlots];
extern int16_t timerhooked;     // -1 while interrupt 08h points at ourintvect
extern int16_t curnestedtimer;  // activations of ourintvect in progress
extern int32_t curtimerdiv;     // divisor programmed into timer channel 0
extern int32_t curtimerslop;    // counts elapsed but not yet handed to the slots

// Lowest slot index whose handle is han, or -1.
int findhandleindex(int16_t han);
// Recompute the timer divisor from the slots and hook or unhook interrupt 08h. Interrupts are
// disabled while it runs.
void setuptimer();
// Program timer channel 0 with divisor (0 standing for 65536).
void programtimer(uint16_t divisor);
// The interrupt 08h handler, and its far address in the program's code segment (bound in the
// process's current machine on first use).
uint32_t ourintvect(CallFrame& frame);
FarPtr ourintvectAddress();

// ---- Tests ----

// Back to the state at program start. A test that replaces the machine with resetMachine() calls
// this right after: the slots, the saved vector and the handler's binding belong to the old one.
void resetDiscoveryForTests();
void resetTimerForTests();
inline void resetTalmoCoreForTests() {
    resetDiscoveryForTests();
    resetTimerForTests();
}

}  // namespace skq::talmo
