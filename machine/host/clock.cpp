/*
 * Converts between host durations and timer input counts, and puts the process to sleep until a
 * deadline, a readable descriptor or a signal. Conversion to counts rounds down and conversion
 * back rounds up. A Sleeper keeps one timer descriptor for its lifetime and arms it anew for each
 * sleep.
 */
#include "machine/host/clock.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "machine/host/signals.h"
#include "machine/pit.h"

namespace skq::host {

namespace {

timespec timespecOf(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return {time_t(secs.count()), long((d - secs).count())};
}

}  // namespace

uint64_t RealClock::countsOf(HostClock::duration d) {
    if (d.count() <= 0) return 0;
    const auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    // Whole seconds are converted apart from the rest, because ns * PitInputHz in one product
    // would overflow 64 bits on a long run. 1.5 s gives PitInputHz plus half of it, rounded down.
    return ns / 1000000000u * PitInputHz + ns % 1000000000u * PitInputHz / 1000000000u;
}

std::chrono::nanoseconds RealClock::durationOf(uint64_t counts) {
    // Rounded up, so that a deadline made from a count is never before that count.
    return std::chrono::nanoseconds(counts / PitInputHz * 1000000000u +
                                    (counts % PitInputHz * 1000000000u + PitInputHz - 1) /
                                        PitInputHz);
}

Sleeper::Sleeper() : timerFd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

Sleeper::~Sleeper() {
    if (timerFd_ >= 0) ::close(timerFd_);
}

void Sleeper::sleepUntil(const std::vector<int>& fds, HostClock::time_point deadline) {
    static_assert(std::is_same_v<HostClock, std::chrono::steady_clock>,
                  "the deadline is on CLOCK_MONOTONIC");
    Signals& signals = Signals::process();
    // A signal not yet acted on must not wait for the deadline.
    if (signals.pending() != 0) return;
    std::vector<pollfd> polled;
    polled.reserve(fds.size() + 1);
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    const timespec at = timespecOf(deadline.time_since_epoch());
    itimerspec spec{{0, 0}, at};
    if (at.tv_sec == 0 && at.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // zero would disarm it
    // With an absolute time, a deadline already past expires at once.
    if (timerFd_ >= 0 && timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
        polled.push_back({timerFd_, POLLIN, 0});
        // No timeout is needed, as the timer descriptor becomes readable at the deadline.
        ppoll(polled.data(), polled.size(), nullptr, nullptr);
    } else {
        // No timer descriptor: the deadline as a relative timeout taken just before the sleep.
        const auto left = std::max(deadline - HostClock::now(), HostClock::duration::zero());
        const timespec ts = timespecOf(left);
        ppoll(polled.data(), polled.size(), &ts, nullptr);
    }
    signals.drain();
}

}  // namespace skq::host
