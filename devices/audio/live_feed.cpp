#include "devices/audio/live_feed.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "devices/audio/frames.h"

namespace skq::devices {

namespace {

constexpr int64_t NsPerSecond = 1'000'000'000;
// The pushes whose earliest hand-over gives the origin: those of the last one or two windows.
constexpr int64_t OriginWindowNs = NsPerSecond;
// The latency measured at each pull is smoothed over about this long before it steers.
constexpr double SmoothingNs = 0.5e9;
// The correction per second of latency off the target: 10 ms off, 0.1 % faster or slower.
constexpr double CorrectionPerSecond = 0.1;
// A latency off the target for good (a clock that differs from the host's) is summed over
// about this long into a lasting correction, of at most MaxDrift.
constexpr double DriftNs = 20e9;
constexpr double MaxDrift = 0.001;
constexpr double DriftBandSeconds = 0.003;
// Frames taken from the ring ahead of the resampler at most.
constexpr size_t PendingFrames = 4096;

}  // namespace

// libsamplerate's fastest band-limited converter: the ratio may change from one call to the
// next, and it glides between them.
struct LiveFeed::Resampler {
    Resampler() {
        int error = 0;
        state = src_new(SRC_SINC_FASTEST, 2, &error);
    }
    ~Resampler() {
        if (state) src_delete(state);
    }
    SRC_STATE* state = nullptr;
};

LiveFeed::LiveFeed(uint32_t rate, int64_t target_ns)
    : rate_(rate),
      target_(target_ns),
      resampler_(std::make_unique<Resampler>()),
      pending_(PendingFrames * 2) {}

LiveFeed::~LiveFeed() = default;

size_t LiveFeed::room() const {
    return FrameRing::Frames - ring_.available();
}

void LiveFeed::push(const float* interleaved, size_t frames, int64_t now_ns) {
    const size_t taken = ring_.push(interleaved, frames);
    if (taken < frames) dropped_.fetch_add(frames - taken, std::memory_order_relaxed);
    pushed_ += frames;
    // The release tail comes at once, ahead of its time: it says nothing of the latency.
    if (draining_.load(std::memory_order_acquire)) return;
    // This push says frame 0 was due at now less the frames handed over so far. A push the host
    // ran late says later; the earliest of the window is the machine's own time.
    const int64_t origin = now_ns - int64_t(pushed_ * uint64_t(NsPerSecond) / rate_);
    if (now_ns - windowStart_ >= OriginWindowNs) {
        lastEarliest_ = windowEarliest_;
        windowEarliest_ = INT64_MAX;
        windowStart_ = now_ns;
    }
    windowEarliest_ = std::min(windowEarliest_, origin);
    origin_.store(std::min(windowEarliest_, lastEarliest_), std::memory_order_release);
}

void LiveFeed::fillPending(size_t wanted) {
    if (pendingAt_ > 0) {
        std::copy(pending_.begin() + long(2 * pendingAt_), pending_.begin() + long(2 * pendingEnd_),
                  pending_.begin());
        pendingEnd_ -= pendingAt_;
        pendingAt_ = 0;
    }
    wanted = std::min(wanted, PendingFrames);
    if (pendingEnd_ >= wanted) return;
    const size_t got = ring_.pop(pending_.data() + 2 * pendingEnd_, wanted - pendingEnd_);
    pendingEnd_ += got;
    taken_ += got;
}

int64_t LiveFeed::skipSilence(int64_t latency) {
    // Silence that has waited longer than the target before playing first starts (an audio
    // driver that began late, a device opened long before its first sound) is let go, up to
    // the target: no sound is lost, and the sound that follows is not late by it.
    int64_t skipped = 0;
    while (latency - skipped > target_) {
        fillPending(PendingFrames);
        const size_t over = size_t((latency - skipped - target_) * int64_t(rate_) / NsPerSecond);
        size_t n = 0;
        while (n < std::min(over, pendingFrames()) &&
               std::abs(pending_[2 * (pendingAt_ + n)]) <= SilentFloat &&
               std::abs(pending_[2 * (pendingAt_ + n) + 1]) <= SilentFloat)
            ++n;
        if (n == 0) break;
        pendingAt_ += n;
        skipped += int64_t(n) * NsPerSecond / int64_t(rate_);
    }
    return skipped;
}

void LiveFeed::playOut(float* out, size_t frames, int64_t now_ns, int64_t downstream_ns) {
    std::fill(out, out + 2 * frames, 0.0f);
    lastPullNs_.store(now_ns, std::memory_order_relaxed);
    const bool draining = draining_.load(std::memory_order_acquire);
    const int64_t origin = origin_.load(std::memory_order_acquire);
    if (origin == INT64_MAX || !resampler_->state) return;  // nothing handed over yet

    // The frame that plays next was handed over at origin plus its place, and plays once what
    // waits downstream has played. Its place: where the resampler's output has got to in the
    // ring's frames (the frames it has taken in but not yet given out are not played yet).
    if (!playing_ && !measured_) played_ = double(taken_ - pendingFrames());
    const int64_t due = origin + int64_t(played_ * double(NsPerSecond) / rate_);
    int64_t latency = now_ns + downstream_ns - due;
    size_t start = 0;  // the frames of silence before playing starts
    if (!playing_) {
        if (!draining && !measured_) {
            const int64_t skipped = skipSilence(latency);
            latency -= skipped;
            played_ += double(skipped) * rate_ / double(NsPerSecond);
        }
        // Playing starts within this pull, at the frame that makes the target exactly.
        const int64_t pull = int64_t(frames) * NsPerSecond / rate_;
        if (!draining && (latency + pull < target_ || ring_.available() + pendingFrames() == 0))
            return;
        if (!draining && latency < target_) {
            start = size_t((target_ - latency) * int64_t(rate_) / NsPerSecond);
            latency += int64_t(start) * NsPerSecond / rate_;
        }
        playing_ = true;
        if (!measured_) {
            smoothed_ = double(latency);
            smoothedDownstream_ = double(downstream_ns);
        }
        measured_ = true;
        lastPull_ = now_ns;
    }
    const double dt = double(std::clamp<int64_t>(now_ns - lastPull_, 0, NsPerSecond / 10));
    lastPull_ = now_ns;
    smoothed_ += (double(latency) - smoothed_) * std::min(1.0, dt / SmoothingNs);
    smoothedDownstream_ +=
        (double(downstream_ns) - smoothedDownstream_) * std::min(1.0, dt / SmoothingNs);
    latency_.store(latency, std::memory_order_relaxed);
    if (!draining) {
        // A server that holds more than the target allows leaves the ring too little: the
        // target then rises with it, as smoothly.
        const double target =
            std::max(double(target_), smoothedDownstream_ + double(MinRingLeadNs));
        const double off = (smoothed_ - target) / double(NsPerSecond);
        // In proportion, and a slow sum of what is left over near the target (a clock that
        // differs for good; a step being taken back is no drift).
        if (std::abs(off) < DriftBandSeconds)
            drift_ =
                std::clamp(drift_ + off * CorrectionPerSecond * dt / DriftNs, -MaxDrift, MaxDrift);
        speed_ = 1.0 + std::clamp(off * CorrectionPerSecond + drift_, -LiveMaxCorrection,
                                  LiveMaxCorrection);
    }

    size_t made = start;
    while (made < frames) {
        // No more than the output needs: the resampler would take in all it is given, and the
        // ring would look dry while its frames wait inside.
        const size_t needed = size_t(double(frames - made) * speed_) + 2;
        fillPending(needed);
        SRC_DATA d{};
        d.data_in = pending_.data() + 2 * pendingAt_;
        d.input_frames = long(std::min(pendingFrames(), needed));
        d.data_out = out + 2 * made;
        d.output_frames = long(frames - made);
        d.src_ratio = 1.0 / speed_;
        if (src_process(resampler_->state, &d) != 0) break;
        pendingAt_ += size_t(d.input_frames_used);
        made += size_t(d.output_frames_gen);
        played_ += double(d.output_frames_gen) * speed_;
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
    pendingShown_.store(pendingFrames(), std::memory_order_relaxed);
    if (made < frames && !draining) {
        // Ran dry: a gap. The frames to come start again once they have waited the target; the
        // resampler's history is the sound before the gap.
        underruns_.fetch_add(1, std::memory_order_relaxed);
        playing_ = false;
        src_reset(resampler_->state);
        played_ = double(taken_ - pendingFrames());
    }
}

}  // namespace skq::devices
