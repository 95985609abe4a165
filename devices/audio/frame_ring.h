// Rendered stereo frames from the machine thread (the only writer) to the audio thread (the only
// reader), without a lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <vector>

namespace skq::devices {

class FrameRing {
  public:
    static constexpr size_t Frames = 1 << 16;  // live audio: about 1.5 s

    FrameRing();
    size_t available() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }
    // The frames that fit; those that do not are dropped.
    size_t push(const float* interleaved, size_t frames);
    size_t pop(float* interleaved, size_t frames);

  private:
    std::vector<float> buf_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

}  // namespace skq::devices
