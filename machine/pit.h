// Channel 0 of the 8253 programmable interval timer, as a pure clock-driven model.
#pragma once
#include <cstdint>

namespace skq {

constexpr uint16_t PitChannel0Port = 0x40;
constexpr uint16_t PitControlPort = 0x43;
constexpr uint32_t PitInputHz = 1193180;
// Control word: channel 0, low byte then high byte, mode 3 (square wave), binary.
constexpr uint8_t PitChannel0SquareWave = 0x36;

// Time is counted in timer input counts (1/1193180 s) from machine start.
class Pit {
  public:
    // Port writes. Control word bits: 7-6 channel, 5-4 access (3 = low byte then high byte),
    // 3-1 mode, 0 BCD. Only channel 0 with low/high access is modelled; a new divisor takes
    // effect, with a fresh period, when its high byte is written at time now.
    void writeControl(uint8_t value, uint64_t now);
    void writeData(uint8_t value, uint64_t now);

    // Divisor in force, 1 to 65536 (a programmed 0 means 65536).
    uint32_t divisor() const { return divisor_; }
    uint8_t mode() const { return mode_; }
    // How many times a divisor has been programmed.
    uint64_t programmings() const { return programmings_; }

    // Number of periods that have ended by time now and not yet been taken.
    uint64_t owed(uint64_t now) const;
    // Take one owed period (the interrupt that it raises is being delivered).
    void take(uint64_t now);
    // The time at which the next period not yet owed ends.
    uint64_t nextDue(uint64_t now) const;

  private:
    uint32_t divisor_ = 65536;
    uint8_t mode_ = 3;
    bool lowWritten_ = false;
    uint8_t low_ = 0;
    uint64_t reference_ = 0;     // start of the first period at the current divisor
    uint64_t periodsTaken_ = 0;  // periods since reference_ already taken
    uint64_t carried_ = 0;       // periods owed from before the last reprogramming
    uint64_t programmings_ = 0;
};

}  // namespace skq
