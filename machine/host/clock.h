// The host's steady clock as machine time, and the idle sleep of the real clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

namespace skq::host {

using HostClock = std::chrono::steady_clock;

// Machine time on the real clock: timer input counts since the object was made.
class RealClock {
  public:
    uint64_t now() const { return countsOf(HostClock::now() - start_); }
    static uint64_t countsOf(HostClock::duration d);
    static std::chrono::nanoseconds durationOf(uint64_t counts);

  private:
    HostClock::time_point start_ = HostClock::now();
};

// Sleep for wait at most, until one of fds is readable or a signal arrives.
void sleepUntilReadable(const std::vector<int>& fds, std::chrono::nanoseconds wait);

}  // namespace skq::host
