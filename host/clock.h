// The host's monotonic clock in timer input counts, and the idle sleep of the real clock.
#pragma once
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "machine/host_side.h"

namespace skq::host {

using MonotonicClock = std::chrono::steady_clock;

// Sleeps until an absolute deadline on the monotonic clock, or until one of a set of descriptors
// is readable or a signal arrives, whichever comes first. The time left is taken from the
// deadline just before the one system call of the sleep, so a late start does not make a late
// end.
class Sleeper {
  public:
    void sleepUntil(const std::vector<int>& fds, MonotonicClock::time_point deadline);

  private:
    std::vector<pollfd> polled_;  // kept from sleep to sleep: no allocation per sleep
};

// Host time in timer input counts since the object was made: the real clock the machine is
// handed.
class RealClock : public HostClock {
  public:
    uint64_t now() const override { return countsOf(MonotonicClock::now() - start_); }
    void sleepUntil(uint64_t deadline_counts, std::chrono::nanoseconds longest,
                    const std::vector<int>& fds) override;
    // The host time point of a count since the start.
    MonotonicClock::time_point at(uint64_t counts) const { return start_ + durationOf(counts); }
    static uint64_t countsOf(MonotonicClock::duration d);
    static std::chrono::nanoseconds durationOf(uint64_t counts);

  private:
    MonotonicClock::time_point start_ = MonotonicClock::now();
    Sleeper sleeper_;
};

}  // namespace skq::host
