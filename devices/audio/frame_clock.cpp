/*
 * Scales the counts since the first call's time to whole frames, rounding down.
 */
#include "devices/audio/frame_clock.h"

#include "devices/backend.h"

namespace skq::devices {

uint64_t FrameClock::target(uint64_t now_counts) {
    if (!started_) {
        started_ = true;
        originCounts_ = now_counts;
    }
    // An earlier time would wrap the unsigned difference.
    if (now_counts <= originCounts_) return 0;
    return (now_counts - originCounts_) * rate_ / CountsPerSecond;
}

}  // namespace skq::devices
