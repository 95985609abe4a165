// Live audio through one of FluidSynth's audio drivers (PipeWire, ALSA, SDL, JACK, OSS), where
// no PulseAudio server takes a stream of our own: the driver's thread plays the feed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "devices/audio/fluid_handles.h"

namespace skq::devices {

class LiveFeed;
class LiveLog;

class FluidDriverOutput {
  public:
    // The target latency of a feed played through one of these drivers, whose buffer holds all
    // its periods and which takes a period at a time from the ring: LiveTargetNs beyond what
    // PulseAudio's stream holds.
    static int64_t targetNs(uint32_t rate);

    // feed and log outlive the output.
    FluidDriverOutput(uint32_t rate, LiveFeed& feed, LiveLog& log);
    FluidDriverOutput(const FluidDriverOutput&) = delete;
    FluidDriverOutput& operator=(const FluidDriverOutput&) = delete;

    // The first driver that starts, in our order of preference, then any other FluidSynth
    // offers; or false. The names of the drivers tried are added to tried, after ", ".
    // past_pulse: the PulseAudio server did not answer, so the drivers that may reach it
    // (ALSA's default device, SDL) are not tried: each would wait 30 s for it.
    bool open(std::string& tried, bool past_pulse);
    const std::string& driverName() const { return name_; }

  private:
    // Audio thread of the driver: hand out what the machine thread rendered.
    static int playOut(void* data, int len, int, float*[], int nout, float* out[]);

    uint32_t rate_;
    LiveFeed& feed_;
    LiveLog& log_;
    std::vector<float> scratch_;
    bool urgent_ = false;
    std::string name_;
    // The driver plays from feed_ and goes before its settings.
    FluidSettings settings_;
    FluidAudioDriver driver_;
};

}  // namespace skq::devices
