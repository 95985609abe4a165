// DEVRANK, the device preference utility.
#pragma once
#include <cstdint>

#include "guest/talmo/talmo.h"
#include "guest/frame/frame.h"

namespace skq::devrank {

constexpr int16_t VersionControl = 0x0100;

// Option globals, set once by CommandLine.
extern int16_t hTALMO;
extern int16_t IncrVal;
extern int16_t DecVal;
extern int16_t DevHan;
extern int16_t Listing;
extern int16_t Verbose;

// Sizes of the program statics that the driver reaches.
constexpr uint32_t ServicesBytes = 4096;
constexpr uint32_t VolBufferBytes = 1024;

// Far addresses of those statics in the program's data segment (null until AllocateStatics):
// the general record of the device being processed, the buffer the open block is cut from, and
// the buffers the attached volume records are copied into.
extern FarPtr gdc;
extern FarPtr services;
extern FarPtr volinf;
extern FarPtr volsrv;
// Place the statics in machine memory: once per machine, in this order.
void AllocateStatics();

int16_t CommandLine(int argc, char** argv);
int32_t GetValue(const char* s, int32_t orig);
void GiveHelps();
[[noreturn]] void DoExit(int16_t code);
extern const frame::Program Devrank;  // the banner's texts
// The program, run by main once the resident driver is installed; it ends through DoExit.
int DevrankMain(int argc, char** argv);
// Every module-level value back to how the process starts, so that DevrankMain can run again in
// the same process on a fresh machine (in-process runs such as the fuzz targets).
void ResetState();

// The device report.
int16_t PrintGeneralDeviceInfo(FarPtr gdc, int16_t handle);
int16_t PrintSpecificDeviceInfo(int16_t classid, FarPtr record);
FarPtr NewAddress(FarPtr p);
int16_t PrintAttachedVolumes(int16_t handle);
int16_t PrintWaveServices(FarPtr table);
int16_t PrintMIDIServices(FarPtr table);
int16_t PrintVolServices(FarPtr table);

}  // namespace skq::devrank
