// The I/O ports the machine has: 20h (the interrupt controller), 40h and 43h (the timer's
// channel 0 and control). Other ports read FFh and ignore writes. Every write is counted and the
// latest ones are kept in a log of bounded size (one end of interrupt per timer interrupt would
// otherwise make it grow with the length of a song).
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
    // The log keeps at least the last LogKeep writes: the oldest LogKeep go when it holds twice
    // as many.
    static constexpr size_t LogKeep = 4096;

    void write(uint16_t port, uint8_t value, uint64_t now);
    uint8_t read(uint16_t port, uint64_t now);

    // The latest writes, oldest first.
    const std::vector<PortWrite>& log() const { return log_; }
    void clearLog() { log_.clear(); }
    // Every write since the start, also those no longer in the log.
    uint64_t writes() const { return writes_; }
    Pit& pit() { return pit_; }
    Pic& pic() { return pic_; }
    const Pit& pit() const { return pit_; }
    const Pic& pic() const { return pic_; }

  private:
    Pit pit_;
    Pic pic_;
    std::vector<PortWrite> log_;
    uint64_t writes_ = 0;
    bool readLow_ = true;  // the next read of port 40h gives the count's low byte
};

}  // namespace skq
