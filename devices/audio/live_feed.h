// Live audio's feed: the ring that the machine thread fills and the audio thread plays from,
// resampled to hold a constant latency. Host times are nanoseconds of the monotonic clock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/audio/frame_ring.h"

namespace skq::devices {

// Live audio: how long a frame waits from its hand-over by the machine (the host time of the
// machine time it was rendered to) to the speaker, held
// there whatever the sound server and the host do: 50 ms through PulseAudio (its stream holds
// about 15 of them), more through one of FluidSynth's audio drivers, whose buffer is larger.
constexpr int64_t LiveTargetNs = 50'000'000;
// How far live audio may play faster or slower than the machine renders to hold its latency:
// 0.5 %, under 9 cents of pitch; a clock drift of a sound card (about 0.01 %) takes a fiftieth.
constexpr double LiveMaxCorrection = 0.005;
// The ring keeps at least this much ahead of what the sound server holds (the machine's timer
// ticks and a late wake-up of its thread come out of it).
constexpr int64_t MinRingLeadNs = 20'000'000;

// What the audio thread plays from: the ring that the machine thread fills, resampled so that
// every frame reaches the speaker a constant time after its hand-over (the target latency).
//
// The latency of the frame about to be played is measured at each pull: the host time of its
// hand-over, which the machine thread gives with each push (the earliest over the last second,
// so that a push the host ran late does not count as a late frame), against the time now plus
// what waits downstream (the sound server's latency for the stream, which the caller gives).
// Above the target the ring is played a little faster, below it a little slower, in proportion
// (10 ms off: 0.1 %, at most LiveMaxCorrection), so that a step of the latency anywhere (the
// server running dry or holding more, a late wake-up, a sound card whose clock differs from the
// host's) is taken back over seconds, with no jump and no frame dropped.
//
// Playing starts once the first frames have waited the target (silence that waited longer is
// let go). When the ring runs dry while playing, the listener hears a gap, counted as an
// underrun; playing starts again once the frames that come have waited the target, and what
// they waited beyond it is taken back as any step is. While draining at close, what is left
// plays out with no wait and no count. Host times are nanoseconds of the monotonic clock.
class LiveFeed {
  public:
    LiveFeed(uint32_t rate, int64_t target_ns);
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // Machine thread: frames rendered and handed over at host time now_ns.
    void push(const float* interleaved, size_t frames, int64_t now_ns);
    // Audio thread: frames interleaved stereo frames into out, to be played downstream_ns after
    // now_ns.
    void playOut(float* out, size_t frames, int64_t now_ns, int64_t downstream_ns);

    // Frames not yet played: in the ring and taken from it ahead of the resampler.
    size_t waiting() const {
        return ring_.available() + pendingShown_.load(std::memory_order_relaxed);
    }
    // Frames the ring has room for.
    size_t room() const;
    // The music has ended: what comes now (the release tail, rendered at once) and what is left
    // plays out with no wait and no count, at the speed of the moment.
    void startDraining() { draining_.store(true, std::memory_order_release); }
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    // The host time of the audio thread's last pull (0 before the first).
    int64_t lastPullNs() const { return lastPullNs_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // The latency as last measured (ns; 0 before playing) and, on the audio thread, the speed it
    // asked for (1 is the machine's rate).
    int64_t latencyNs() const { return latency_.load(std::memory_order_relaxed); }
    double speed() const { return speed_; }

  private:
    // Frames taken from the ring and not yet through the resampler.
    size_t pendingFrames() const { return pendingEnd_ - pendingAt_; }
    void fillPending(size_t wanted);
    // The silence let go before playing first starts, in ns of it.
    int64_t skipSilence(int64_t latency);

    uint32_t rate_;
    int64_t target_;
    FrameRing ring_;

    // Machine thread.
    uint64_t pushed_ = 0;
    int64_t windowStart_ = 0;
    int64_t windowEarliest_ = INT64_MAX;
    int64_t lastEarliest_ = INT64_MAX;
    // The host time of frame 0 by the pushes of the last second or two: their hand-over time
    // less their place in the stream.
    std::atomic<int64_t> origin_{INT64_MAX};
    std::atomic<uint64_t> dropped_{0};

    // Audio thread.
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> pending_;
    size_t pendingAt_ = 0, pendingEnd_ = 0;
    uint64_t taken_ = 0;  // frames taken from the ring
    bool playing_ = false;
    bool measured_ = false;
    int64_t lastPull_ = 0;
    double smoothed_ = 0;  // ns
    double smoothedDownstream_ = 0;
    double played_ = 0;  // the place in the ring's frames of the next frame played
    double speed_ = 1.0;
    double drift_ = 0;  // the lasting part of speed_ - 1
    std::atomic<bool> draining_{false};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<int64_t> latency_{0};
    std::atomic<int64_t> lastPullNs_{0};
    std::atomic<size_t> pendingShown_{0};
};

}  // namespace skq::devices
