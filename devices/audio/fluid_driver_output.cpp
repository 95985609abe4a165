#include "devices/audio/fluid_driver_output.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "devices/audio/audio_thread.h"
#include "devices/audio/fluid_log.h"
#include "devices/audio/live_feed.h"
#include "devices/audio/live_log.h"
#include "devices/audio/pulse_stream.h"

namespace skq::devices {

namespace {

// Audio drivers are tried in this order, then any others FluidSynth offers; the file driver
// is never one of them (a WAV is written by the output itself).
constexpr std::array<const char*, 7> PreferredAudioDrivers = {
    "pipewire", "pulseaudio", "alsa", "sdl3", "sdl2", "jack", "oss",
};

// The audio driver takes a period at a time. FluidSynth gives PulseAudio a buffer of one period,
// and its default 64 frames (1.5 ms) run dry under any load; two periods stay below the
// prebuffer, so a driver that fills its whole buffer at the start (ALSA, OSS) finds it waiting.
constexpr int AudioPeriodFrames = 1024;
constexpr int AudioPeriods = 2;

// Probing audio drivers must not start a JACK server: the JACK client library reads this when a
// driver connects. Set before the first driver is tried, unless the user has set it.
void keepJackServerDown() {
    ::setenv("JACK_NO_START_SERVER", "1", 0);  // the user's own setting stays
}

}  // namespace

int64_t FluidDriverOutput::targetNs(uint32_t rate) {
    const int64_t buffer = int64_t(AudioPeriodFrames) * (AudioPeriods + 1) * 1'000'000'000 / rate;
    return LiveTargetNs - int64_t(PulseBufferMs) * 1'000'000 + buffer;
}

FluidDriverOutput::FluidDriverOutput(uint32_t rate, LiveFeed& feed, LiveLog& log)
    : rate_(rate), feed_(feed), log_(log), scratch_(2 * AudioPeriodFrames) {}

bool FluidDriverOutput::open(std::string& tried, bool past_pulse) {
    routeFluidLog();
    settings_.reset(new_fluid_settings());
    fluid_settings_t* settings = settings_.get();
    fluid_settings_setnum(settings, "synth.sample-rate", rate_);
    fluid_settings_setstr(settings, "audio.sample-format", "float");
    fluid_settings_setint(settings, "audio.period-size", AudioPeriodFrames);
    fluid_settings_setint(settings, "audio.periods", AudioPeriods);

    std::vector<std::string> offered;
    fluid_settings_foreach_option(
        settings, "audio.driver", &offered, [](void* data, const char*, const char* option) {
            static_cast<std::vector<std::string>*>(data)->push_back(option);
        });
    std::vector<std::string> order;
    for (const char* name : PreferredAudioDrivers)
        if (std::find(offered.begin(), offered.end(), name) != offered.end()) order.push_back(name);
    for (const std::string& name : offered)
        if (name != "file" && std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(name);

    keepJackServerDown();
    for (const std::string& name : order) {
        if (name == "pulseaudio") continue;  // tried through a stream of our own
        if (past_pulse && (name == "alsa" || name.rfind("sdl", 0) == 0)) continue;
        if (!tried.empty()) tried += ", ";
        tried += name;
        fluid_settings_setstr(settings, "audio.driver", name.c_str());
        driver_.reset(new_fluid_audio_driver2(settings, &FluidDriverOutput::playOut, this));
        if (driver_) {
            name_ = name;
            return true;
        }
    }
    takeFluidError();
    return false;
}

int FluidDriverOutput::playOut(void* data, int len, int, float*[], int nout, float* out[]) {
    auto* self = static_cast<FluidDriverOutput*>(data);
    if (!self->urgent_) {
        makeUrgent();
        self->urgent_ = true;
    }
    if (nout < 2 || len <= 0) return FLUID_OK;
    // What waits in the driver: its buffer, all but the period being filled.
    const int64_t downstream =
        int64_t(AudioPeriodFrames) * AudioPeriods * 1'000'000'000 / self->rate_;
    for (size_t done = 0; done < size_t(len);) {
        const size_t n = std::min(size_t(len) - done, self->scratch_.size() / 2);
        const int64_t now = monotonicNs();
        self->feed_.playOut(self->scratch_.data(), n, now, downstream);
        self->log_.played(self->feed_, now, downstream);
        for (size_t i = 0; i < n; ++i) {
            out[0][done + i] = self->scratch_[2 * i];
            out[1][done + i] = self->scratch_[2 * i + 1];
        }
        done += n;
    }
    return FLUID_OK;
}

}  // namespace skq::devices
