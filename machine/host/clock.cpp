#include "machine/host/clock.h"

#include <poll.h>

#include "machine/host/signals.h"
#include "machine/pit.h"

namespace skq::host {

uint64_t RealClock::countsOf(HostClock::duration d) {
    const auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return ns / 1000000000u * PitInputHz + ns % 1000000000u * PitInputHz / 1000000000u;
}

std::chrono::nanoseconds RealClock::durationOf(uint64_t counts) {
    return std::chrono::nanoseconds(counts / PitInputHz * 1000000000u +
                                    counts % PitInputHz * 1000000000u / PitInputHz);
}

void sleepUntilReadable(const std::vector<int>& fds, std::chrono::nanoseconds wait) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timespec ts{time_t(secs.count()), long((wait - secs).count())};
    Signals& signals = Signals::process();
    if (signals.pending() == 0) ppoll(polled.data(), polled.size(), &ts, nullptr);
    signals.drain();
}

}  // namespace skq::host
