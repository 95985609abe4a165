// What the machine thread and the audio threads of live audio share: host time, and the
// real-time priority an audio thread asks for.
#pragma once
#include <cstdint>

namespace skq::devices {

// The host's monotonic clock in nanoseconds.
int64_t monotonicNs();

// Asks for real-time scheduling for the calling thread (the audio thread), as audio drivers do,
// where the host allows it; elsewhere the thread stays as it is. Not kept by a child.
void makeUrgent();

}  // namespace skq::devices
