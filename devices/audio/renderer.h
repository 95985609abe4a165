// A rendering backend's engine played in step with the machine clock: the frame clock, the audio
// output, the sample buffers, the chunk render with gain, clipping and silence detection, and the
// release tail at close. The software synthesizer and the FM synthesizer each give it their
// engine's render.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/audio/audio_output.h"
#include "devices/audio/frame_clock.h"
#include "devices/audio/render_settings.h"
#include "devices/backend.h"

namespace skq::devices {

// What a backend's engine does for the renderer. Frames are stereo, interleaved.
struct RenderEngine {
    // n frames of 16-bit samples.
    std::function<void(int16_t* interleaved, size_t frames)> s16;
    // n frames of float samples for live audio; when empty, live audio plays the 16-bit frames
    // divided by 32768.
    std::function<void(float* interleaved, size_t frames)> f32;
    // Whether a voice still sounds: the release tail goes on while one does.
    std::function<bool()> sounding;
    // A factor on the 16-bit frames, clipped to 16 bits; 1 leaves them as they come.
    double s16_gain = 1.0;
};

class Renderer {
  public:
    // who and auto_file_name as the audio output's; settings.output is where the audio goes and
    // settings.rate the frames per second. clock maps machine time to host time, so that live
    // audio holds each frame a constant time behind the machine time it was rendered to, however
    // far ahead of the host the machine hands it over (none: behind its hand-over).
    Renderer(std::string who, std::string auto_file_name, const RenderSettings& settings,
             RenderEngine engine, DeviceClock clock = {});
    ~Renderer() { close(); }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Opens the output (see AudioOutput::open); the engine must be ready to render at rate()
    // from the first renderTo until close.
    [[nodiscard]] bool open(bool virtual_clock, const std::string& what_sounds, std::string& error);
    // The frames per second the engine renders at once open: the settings' rate, or the JACK
    // server's.
    uint32_t rate() const { return rate_; }
    // Renders the release tail when anything was rendered, then closes the output; the engine
    // is not called again.
    void close();
    bool isOpen() const { return opened_; }

    // Renders until the audio has reached machine time now (PIT counts).
    void renderTo(uint64_t now_counts);

    // The backend's lastError and outputFailed (see AudioOutput).
    uint16_t takeError() { return output_.takeError(); }
    bool failed() const { return output_.failed(); }

  private:
    void renderChunk(size_t frames);
    void applyGain();
    void fadeLiveTail(size_t frames);

    // The host time, on the monotonic clock in ns, that machine time now_counts stands for.
    int64_t liveStamp(uint64_t now_counts) const;

    RenderEngine engine_;
    DeviceClock deviceClock_;
    uint64_t renderingTo_ = 0;  // the machine time the frames being rendered end at
    OutputChoice choice_;
    uint32_t rate_;
    FrameClock clock_;
    AudioOutput output_;
    bool opened_ = false;
    bool lastSilent_ = true;     // the last chunk rendered was silent
    size_t liveTailFrames_ = 0;  // the live release tail's length while it is rendered, else 0
    size_t liveTailLeft_ = 0;
    std::vector<int16_t> s16_;
    std::vector<float> f32_;
};

}  // namespace skq::devices
