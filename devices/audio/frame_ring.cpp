/*
 * head_ and tail_ count the frames pushed and popped so far, so their difference is the fill; only
 * the index into buf_ is masked. push stores head_ alone and pop tail_ alone.
 */
#include "devices/audio/frame_ring.h"

#include <algorithm>

namespace skq::devices {

FrameRing::FrameRing() : buf_(Frames * 2) {}

size_t FrameRing::push(const float* interleaved, size_t frames) {
    size_t head = head_.load(std::memory_order_relaxed);
    size_t room = Frames - (head - tail_.load(std::memory_order_acquire));
    frames = std::min(frames, room);
    for (size_t i = 0; i < frames; ++i) {
        // Masking works because Frames is a power of two: frame 65537 goes to slot 1, floats 2 and
        // 3.
        size_t at = ((head + i) & (Frames - 1)) * 2;
        buf_[at] = interleaved[2 * i];
        buf_[at + 1] = interleaved[2 * i + 1];
    }
    // Stored after the copy, with release, so that pop's acquire finds the samples in place.
    head_.store(head + frames, std::memory_order_release);
    return frames;
}

size_t FrameRing::pop(float* interleaved, size_t frames) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    frames = std::min(frames, head_.load(std::memory_order_acquire) - tail);
    for (size_t i = 0; i < frames; ++i) {
        size_t at = ((tail + i) & (Frames - 1)) * 2;
        interleaved[2 * i] = buf_[at];
        interleaved[2 * i + 1] = buf_[at + 1];
    }
    // Only now may push reuse these slots.
    tail_.store(tail + frames, std::memory_order_release);
    return frames;
}

}  // namespace skq::devices
