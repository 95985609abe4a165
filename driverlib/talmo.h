// talmo: the client library of the SKQ audio driver interface. It declares the library's
// routines over the driver records; the records are copied in and out of the process's machine
// with load() and store().
#pragma once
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
void TALMOFreePatchBank(int16_t han);
int16_t TALMOPreLoadPatch(int16_t han, int16_t patch, int16_t ch);
FarPtr GetPatch(int16_t han, int16_t patch);
int32_t GetPatchLength(int16_t han, int16_t patch);
FarPtr GetPatchBlock(int16_t len);
void FreePatchBlock(FarPtr a);
uint16_t readblock(uint16_t handle, FarPtr dest, uint16_t count);
int16_t cmpstr(FarPtr a, FarPtr b, uint16_t count);

}  // namespace skq
