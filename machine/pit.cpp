#include "machine/pit.h"

namespace skq {

void Pit::writeControl(uint8_t value, uint64_t /*now*/) {
    const uint8_t channel = value >> 6;
    const uint8_t access = (value >> 4) & 3;
    if (channel != 0 || access == 0) return;  // other channels and counter latches: not modelled
    mode_ = (value >> 1) & 7;
    lowWritten_ = false;
}

void Pit::writeData(uint8_t value, uint64_t now) {
    if (!lowWritten_) {
        low_ = value;
        lowWritten_ = true;
        return;
    }
    lowWritten_ = false;
    const uint32_t programmed = uint32_t(low_) | (uint32_t(value) << 8);
    // Periods that ended at the old rate stay owed; the new rate counts from this moment.
    carried_ = owed(now);
    divisor_ = programmed == 0 ? 65536 : programmed;
    reference_ = now;
    periodsTaken_ = 0;
    ++programmings_;
}

uint64_t Pit::owed(uint64_t now) const {
    const uint64_t ended = now > reference_ ? (now - reference_) / divisor_ : 0;
    return carried_ + ended - periodsTaken_;
}

void Pit::take(uint64_t now) {
    if (owed(now) == 0) return;
    if (carried_ > 0) {
        --carried_;
    } else {
        ++periodsTaken_;
    }
}

uint64_t Pit::nextDue(uint64_t now) const {
    const uint64_t ended = now > reference_ ? (now - reference_) / divisor_ : 0;
    return reference_ + (ended + 1) * divisor_;
}

}  // namespace skq
