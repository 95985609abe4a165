// The I/O ports the machine has: 20h (the interrupt controller), 40h and 43h (the timer's
// channel 0 and control). Other ports read FFh and ignore writes. Every write is logged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/pic.h"
#include "machine/pit.h"

namespace skq {

struct PortWrite {
    uint16_t port;
    uint8_t value;
    uint64_t time_counts;
};

class IoPorts {
  public:
    // The oldest half of the log goes when it reaches this many writes.
    static constexpr size_t LogLimit = 1 << 20;

    void write(uint16_t port, uint8_t value, uint64_t now);
    uint8_t read(uint16_t port, uint64_t now);

    const std::vector<PortWrite>& log() const { return log_; }
    void clearLog() { log_.clear(); }
    Pit& pit() { return pit_; }
    Pic& pic() { return pic_; }
    const Pit& pit() const { return pit_; }
    const Pic& pic() const { return pic_; }

  private:
    Pit pit_;
    Pic pic_;
    std::vector<PortWrite> log_;
    bool readLow_ = true;  // the next read of port 40h gives the count's low byte
};

}  // namespace skq
