// The host's monotonic clock in timer input counts, and the idle sleep of the real clock.
#pragma once
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace skq::host {

using HostClock = std::chrono::steady_clock;

// Host time in timer input counts since the object was made.
class RealClock {
  public:
    uint64_t now() const { return countsOf(HostClock::now() - start_); }
    // The host time point of a count since the start.
    HostClock::time_point at(uint64_t counts) const { return start_ + durationOf(counts); }
    static uint64_t countsOf(HostClock::duration d);
    static std::chrono::nanoseconds durationOf(uint64_t counts);

  private:
    HostClock::time_point start_ = HostClock::now();
};

// Sleeps until an absolute deadline on the monotonic clock, or until one of a set of descriptors
// is readable or a signal arrives, whichever comes first. The time left is taken from the
// deadline just before the one system call of the sleep, so a late start does not make a late
// end.
class Sleeper {
  public:
    void sleepUntil(const std::vector<int>& fds, HostClock::time_point deadline);

  private:
    std::vector<pollfd> polled_;  // kept from sleep to sleep: no allocation per sleep
};

}  // namespace skq::host
