#include "devices/audio/audio_thread.h"

#include <sched.h>

#include <chrono>

namespace skq::devices {

namespace {

// The audio thread's real-time priority where the host grants one: low, below a sound server's.
constexpr int AudioThreadPriority = 10;

}  // namespace

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void makeUrgent() {
    sched_param p{};
    p.sched_priority = AudioThreadPriority;
    (void)sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &p);
}

}  // namespace skq::devices
