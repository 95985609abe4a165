// FluidSynth reports through a global log: its errors are kept for our own one-line messages,
// everything else is dropped.
#pragma once
#include <string>

namespace skq::devices {

void routeFluidLog();
std::string takeFluidError();

}  // namespace skq::devices
