/*
 * Passes port writes on to the interrupt controller or the timer and answers reads from their
 * state, with readLow_ linking the two: a control write resets it and each channel 0 read flips
 * it.
 */
#include "machine/io_ports.h"

namespace skq {

namespace {
constexpr uint8_t UnconnectedPortByte = 0xFF;
}

void IoPorts::write(uint16_t port, uint8_t value, uint64_t now) {
    // Dropping 4096 entries at once when 8192 are held, and not one per write, keeps the costly
    // shift of the vector rare.
    if (log_.size() >= 2 * LogKeep) log_.erase(log_.begin(), log_.end() - LogKeep);
    log_.push_back({port, value, now});
    ++writes_;
    switch (port) {
        case PicCommandPort:
            pic_.write(value);
            break;
        case PitControlPort:
            pit_.writeControl(value, now);
            readLow_ = true;
            break;
        case PitChannel0Port:
            pit_.writeData(value, now);
            break;
        default:
            break;
    }
}

uint8_t IoPorts::read(uint16_t port, uint64_t now) {
    switch (port) {
        case PicCommandPort:
            return pic_.inService() ? PicTimerInService : 0x00;
        // The mask makes a remainder of 65536 read as 0.
        case PitChannel0Port: {
            // The count still to go in the current period, low byte then high byte.
            const uint32_t left = uint32_t(pit_.nextDue(now) - now) & 0xFFFF;
            const bool low = readLow_;
            readLow_ = !low;
            return low ? uint8_t(left) : uint8_t(left >> 8);
        }
        default:
            return UnconnectedPortByte;
    }
}

}  // namespace skq
