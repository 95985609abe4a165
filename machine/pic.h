// The 8259 interrupt controller, reduced to what the timer interrupt needs: the in-service
// state of IRQ 0 and the non-specific end of interrupt written to port 20h.
#pragma once
#include <cstdint>

namespace skq {

constexpr uint16_t PicCommandPort = 0x20;
constexpr uint8_t PicEndOfInterrupt = 0x20;
constexpr uint8_t PicTimerVector = 0x08;     // IRQ 0, the timer, comes through INT 08h
constexpr uint8_t PicTimerInService = 0x01;  // IRQ 0's bit in what port 20h reads

class Pic {
  public:
    void raise() { inService_ = true; }
    void write(uint8_t value) {
        if (value == PicEndOfInterrupt) inService_ = false;
    }
    bool inService() const { return inService_; }

  private:
    bool inService_ = false;
};

}  // namespace skq
