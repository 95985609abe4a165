// talmo: the client library of the SKQ audio driver interface. It declares the library's
// routines over the driver records; the records are copied in and out of the process's machine
// with load() and store().
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "machine/far_ptr.h"
#include "machine/machine.h"
#include "records/records.h"

namespace skq {

// Copy a record out of or into the process's machine memory.
template <class T>
T load(FarPtr p) {
    return load<T>(machine().memory(), p);
}
template <class T>
void store(FarPtr p, const T& value) {
    store(machine().memory(), p, value);
}

// ---- Device discovery and query ----
int16_t TALMOFindADevice(int16_t cls);
uint32_t TALMOQueryDevice(int16_t han, int16_t query, uint32_t ptr);
FarPtr AllocateBuffer(int32_t siz);
void FreeBuffer(FarPtr p);

// ---- Timer multiplexer ----
int32_t TALMORateToDivisor(int32_t rate);
int16_t TALMORegisterTimer(int16_t han, FarPtr addr, int32_t divisor);

// ---- Device opening and closing ----
FarPtr TALMOOpenADevice(int16_t han, int16_t apiset, FarPtr memptr);
void TALMOCloseDevice(int16_t han);

// ---- Patch libraries, block cache and preloading ----
int16_t TALMOLoadPatchBank(int16_t han, FarPtr ms, FarPtr bnk);
// Why the process's machine last refused a patch library ("NAME: not a patch library"), or
// empty: TALMOLoadPatchBank reports by its result alone, and its caller or the host says why.
const std::string& PatchBankRefusal();
void TALMOFreePatchBank(int16_t han);
int16_t TALMOPreLoadPatch(int16_t han, int16_t patch, int16_t ch);
FarPtr GetPatch(int16_t han, int16_t patch);
int32_t GetPatchLength(int16_t han, int16_t patch);
FarPtr GetPatchBlock(int16_t len);
void FreePatchBlock(FarPtr a);
uint16_t readblock(uint16_t handle, FarPtr dest, uint16_t count);
int16_t cmpstr(FarPtr a, FarPtr b, uint16_t count);

// ---- The library's statics ----
//
// What the library remembers between calls is one set of statics per machine, made as at program
// start (all zero, the timer divisor 65536) the first time that machine's library is used. A new
// machine is thus a new library, with nothing left of an earlier one. What the driver reaches
// (blocks, the patch index and data, the callbacks) lives in machine memory; the rest here.
namespace talmo {

// A remembered timer rate: a device handle and the timer-tick calls per second it wants. The pair
// is free while its handle is 0.
struct DeviceRate {
    int16_t handle = 0;
    int16_t ticks = 0;
};
constexpr int DoregPairs = 16;  // pair 0 is never used, so 15 devices are remembered

// One slot of the timer multiplexer. Slot 0 is the previous interrupt 08h handler (handle -1).
struct TimerSlot {
    int16_t handle = 0;     // owner; 0: free
    FarPtr callBack;        // routine without arguments or result
    int16_t semaphore = 0;  // calls of callBack in progress
    int32_t divisor = 0;    // timer input counts between two calls
    int32_t divCount = 0;   // counts accumulated towards the next call
};
constexpr int TimerSlots = 16;
constexpr uint8_t TimerVector = 0x08;
constexpr int32_t BiosTimerDivisor = 65536;
constexpr int32_t MinSharedDivisor = 8192;  // closest spacing the timer is driven at for near rates

// One loaded patch library; free while han is 0.
struct PatchLibEntry {
    int16_t han = 0;      // the MIDI device it belongs to
    FarPtr ms;            // the device's services table
    int32_t poffset = 0;  // file offset of the "krop" identifier, 8 bytes before the index
    std::unique_ptr<DosStream> fp;  // the open file while the patch data stays on disk
    FarPtr fpKROI;                  // the 4096-byte index
    FarPtr fpKROD;                  // the patch data (everything after the index) when in memory
    uint32_t datalen = 0;           // bytes of patch data after the index, wherever they are
};
constexpr int PatchLibCount = 4;
constexpr size_t FnameBytes = 100;  // with the terminating zero
constexpr int PatchBlockCount = 64;

struct Statics {
    // Device discovery.
    int16_t lh = 0;                     // handle the next find continues from; 0: the first device
    DeviceRate doreg[DoregPairs] = {};  // written only by a successful general query

    // Timer multiplexer.
    TimerSlot timers[TimerSlots] = {};
    int16_t timerhooked = 0;                 // -1 while interrupt 08h points at ourintvect
    int16_t curnestedtimer = 0;              // activations of ourintvect in progress
    int32_t curtimerdiv = BiosTimerDivisor;  // divisor programmed into timer channel 0
    int32_t curtimerslop = 0;                // counts elapsed but not yet handed to the slots

    // Patch libraries.
    PatchLibEntry PatchLibs[PatchLibCount];
    char fname[FnameBytes] = {};  // the last candidate name built for the search
    std::string refused;          // why the last refused library was refused; empty: none

    // Patch block cache.
    FarPtr PatchPtrs[PatchBlockCount] = {};
    int32_t PatchLength[PatchBlockCount] = {};
    int16_t PatchState[PatchBlockCount] = {};  // 0 free, -1 in use (lent to the driver)
    int16_t FreeMax = 0;                       // entries 0 to FreeMax - 1 are valid
};

// The statics of the library in the process's machine.
Statics& statics();

// The pair among 1 to 15 that holds han, or -1.
int finddoreg(int16_t han);
// Lowest timer slot index whose handle is han, or -1.
int findhandleindex(int16_t han);
// The interrupt 08h handler's far address in the program's code segment.
FarPtr ourintvectAddress();
// The driver's msApplFreeCB: (han, patch, fptr, filler), marks the block at fptr free; and its
// far address in the program's code segment.
uint32_t OurFreeCBCallBack(CallFrame& frame);
FarPtr OurFreeCBCallBackAddress();
// Give every patch block back to DOS and empty the cache.
void releasePatchBlocks();

}  // namespace talmo

}  // namespace skq
