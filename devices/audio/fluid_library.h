// What the kit asks of the FluidSynth library beyond its own calls, which go to it through
// FluidSynth's names once a device first makes one.
#pragma once

namespace skq::devices {

// FluidSynth loads a SoundFont's samples in an OpenMP parallel region whose idle threads then
// spin for a while. After this, the regions that the calling thread starts run on it alone.
void fluidLoadsOnOneThread();

}  // namespace skq::devices
