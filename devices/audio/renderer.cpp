#include "devices/audio/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "devices/audio/audio_thread.h"

namespace skq::devices {

namespace {

constexpr size_t RenderChunkFrames = 1024;
// Live audio plays this much of the release tail at close, fading to silence over it, so that
// a stop (Esc) is heard at once; a sound file keeps the whole tail.
constexpr uint32_t LiveTailMs = 200;

}  // namespace

Renderer::Renderer(std::string who, std::string auto_file_name, const RenderSettings& settings,
                   RenderEngine engine, DeviceClock clock)
    : engine_(std::move(engine)),
      deviceClock_(std::move(clock)),
      choice_(settings.output),
      rate_(settings.rate),
      clock_(settings.rate),
      output_(std::move(who), std::move(auto_file_name), settings.rate, settings.live_log,
              settings.pulse_sink, {settings.product, settings.jack_server, settings.connect}) {}

bool Renderer::open(bool virtual_clock, const std::string& what_sounds, std::string& error) {
    close();
    lastSilent_ = true;
    if (!output_.open(choice_, virtual_clock, what_sounds, error)) return false;
    rate_ = output_.rate();
    clock_ = FrameClock(rate_);
    opened_ = true;
    return true;
}

void Renderer::close() {
    // The release tail after the last event (see FrameClock::renderTail).
    if (opened_ && clock_.started() && output_.mode() != OutputMode::None) {
        output_.endOfMusic();
        if (output_.mode() == OutputMode::Audio) {
            liveTailFrames_ = size_t(rate_) * LiveTailMs / 1000;
            liveTailLeft_ = liveTailFrames_;
        }
        clock_.renderTail(
            [this] {
                return (lastSilent_ && !engine_.sounding()) ||
                       (liveTailFrames_ != 0 && liveTailLeft_ == 0);
            },
            [this](size_t n) { renderChunk(n); });
        liveTailFrames_ = liveTailLeft_ = 0;
    }
    opened_ = false;
    output_.close();
    clock_.reset();
}

void Renderer::renderTo(uint64_t now_counts) {
    if (!opened_) return;
    // Live audio starts with the first render, not at the open; the clock starts at the next
    // call, after the wait for the stream.
    if (!clock_.started() && output_.start()) return;
    renderingTo_ = now_counts;
    clock_.renderTo(now_counts, RenderChunkFrames, [this](size_t n) { renderChunk(n); });
}

int64_t Renderer::liveStamp(uint64_t now_counts) const {
    const int64_t now = monotonicNs();
    if (!deviceClock_.host_at || !deviceClock_.host_now) return now;
    const int64_t ahead =
        int64_t(deviceClock_.host_at(now_counts)) - int64_t(deviceClock_.host_now());
    return now + ahead * 1'000'000'000 / int64_t(CountsPerSecond);
}

// Renders n frames into the output and remembers whether they were silent.
void Renderer::renderChunk(size_t n) {
    const OutputMode mode = output_.mode();
    if (mode != OutputMode::File && mode != OutputMode::Audio) {
        lastSilent_ = true;
        output_.discard();
        return;  // no output: nothing is rendered
    }
    if (mode == OutputMode::Audio && engine_.f32) {
        f32_.resize(n * 2);
        engine_.f32(f32_.data(), n);
        lastSilent_ = std::all_of(f32_.begin(), f32_.end(),
                                  [](float v) { return std::abs(v) <= SilentFloat; });
        fadeLiveTail(n);
        output_.playLive(f32_.data(), n, liveStamp(renderingTo_));
        return;
    }
    s16_.resize(n * 2);
    engine_.s16(s16_.data(), n);
    if (engine_.s16_gain != 1.0) applyGain();
    lastSilent_ =
        std::all_of(s16_.begin(), s16_.end(), [](int16_t v) { return std::abs(v) <= SilentS16; });
    if (mode == OutputMode::File) {
        output_.writeFile(s16_.data(), n);
    } else {
        f32_.resize(n * 2);
        std::transform(s16_.begin(), s16_.end(), f32_.begin(),
                       [](int16_t v) { return float(v) / 32768.0f; });
        fadeLiveTail(n);
        output_.playLive(f32_.data(), n, liveStamp(renderingTo_));
    }
}

// In the live release tail, the n frames in f32_ fade on towards silence at its end.
void Renderer::fadeLiveTail(size_t n) {
    if (liveTailFrames_ == 0) return;
    for (size_t i = 0; i < n; ++i) {
        const size_t left = liveTailLeft_ > i ? liveTailLeft_ - i : 0;
        const float gain = float(left) / float(liveTailFrames_);
        f32_[2 * i] *= gain;
        f32_[2 * i + 1] *= gain;
    }
    liveTailLeft_ -= std::min(liveTailLeft_, n);
}

// The 16-bit samples times the gain, clipped to 16 bits.
void Renderer::applyGain() {
    for (int16_t& v : s16_)
        v = int16_t(std::clamp(std::lround(v * engine_.s16_gain), -32768L, 32767L));
}

}  // namespace skq::devices
