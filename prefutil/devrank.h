// DEVRANK, the device preference utility.
#pragma once
#include <cstdint>

#include "driverlib/talmo.h"

namespace skq::devrank {

// In the banner's two-digit hexadecimal form this value reads 01.00.
constexpr int16_t VersionControl = 0x0100;

extern int16_t hTALMO;
extern int16_t IncrVal;
extern int16_t DecVal;
extern int16_t DevHan;
extern int16_t Listing;
extern int16_t Verbose;

int16_t CommandLine(int argc, char** argv);
// Takes no HexMark, unlike progframe's GetValue, so callers here cannot choose which characters
// start a hexadecimal number.
int32_t GetValue(const char* s, int32_t orig);
void GiveHelps();
[[noreturn]] void DoExit(int16_t code);
int16_t PrintGeneralDeviceInfo(FarPtr gdc, int16_t handle);
int DevrankMain(int argc, char** argv);

}  // namespace skq::devrank
