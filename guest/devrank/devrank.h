// DEVRANK, the device preference utility.
#pragma once
#include <cstdint>

#include "guest/frame/frame.h"
#include "guest/talmo/talmo.h"

namespace skq::devrank {

constexpr int16_t VersionControl = SKQ_VERSION;

// Sizes of the program statics that the driver reaches.
constexpr uint32_t ServicesBytes = 4096;
constexpr uint32_t VolBufferBytes = 1024;

// DEVRANK's globals: one record per machine, made as at program start the first time that
// machine runs the program, so a fresh machine is a fresh program.
struct Globals {
    // Set once by CommandLine.
    int16_t IncrVal = 0;
    int16_t DecVal = 0;
    int16_t DevHan = 0;
    int16_t Listing = 0;
    int16_t Verbose = -1;

    int16_t hTALMO = 0;     // the device being processed
    bool NotSaved = false;  // a level could not be saved: the run ends with 1

    // Far addresses of the statics in the program's data segment (null until AllocateStatics):
    // the general record of the device being processed, the buffer the open block is cut from,
    // and the buffers the attached volume records are copied into.
    FarPtr gdc;
    FarPtr services;
    FarPtr volinf;
    FarPtr volsrv;
};

// The globals of the program in the process's machine.
Globals& globals();

// Place the statics in machine memory: once per machine, in this order.
void AllocateStatics();

int16_t CommandLine(int argc, char** argv);
int32_t GetValue(const char* s, int32_t orig);
void GiveHelps();
[[noreturn]] void DoExit(int16_t code);
extern const frame::Program Devrank;  // the banner's texts
// The program, run by main once the resident driver is installed; it ends through DoExit.
int DevrankMain(int argc, char** argv);

// The device report.
int16_t PrintGeneralDeviceInfo(FarPtr gdc, int16_t handle);
int16_t PrintSpecificDeviceInfo(int16_t classid, FarPtr record);
FarPtr NewAddress(FarPtr p);
int16_t PrintAttachedVolumes(int16_t handle);
int16_t PrintWaveServices(FarPtr table);
int16_t PrintMIDIServices(FarPtr table);
int16_t PrintVolServices(FarPtr table);

}  // namespace skq::devrank
