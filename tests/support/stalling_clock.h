// A virtual clock with host stalls to simulate, as when the host runs the machine late: the host
// time it stands for jumps ahead by a stall's length once machine time has reached its
// at_counts (when the host time is next looked at), or when the test says so (stall()).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "host/machine_host.h"
#include "machine/machine.h"

namespace skq::test {

struct ClockStall {
    uint64_t at_counts;
    uint64_t length_counts;
};

class StallingClock : public VirtualClock {
  public:
    // stalls in order of at_counts, seen by the process's machine.
    explicit StallingClock(std::vector<ClockStall> stalls) : stalls_(std::move(stalls)) {}
    uint64_t now() const override {
        while (next_ < stalls_.size() && machine().now() >= stalls_[next_].at_counts)
            stalled_ += stalls_[next_++].length_counts;
        return VirtualClock::now() + stalled_;
    }
    void stall(uint64_t length_counts) { stalled_ += length_counts; }

  private:
    std::vector<ClockStall> stalls_;
    mutable size_t next_ = 0;
    mutable uint64_t stalled_ = 0;
};

// The process's machine made anew of config (on the virtual clock) with these stalls; the clock
// stays the machine's.
inline Machine& resetMachineWithStalls(MachineConfig config, std::vector<ClockStall> stalls,
                                       StallingClock** clock = nullptr) {
    MachineHost host = host::machineHost(config);
    auto stalling = std::make_unique<StallingClock>(std::move(stalls));
    if (clock) *clock = stalling.get();
    host.clock = std::move(stalling);
    return resetMachine(std::move(config), std::move(host));
}

}  // namespace skq::test
