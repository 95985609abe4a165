/*
 * Converts between host durations and timer input counts, and does the idle wait. RealClock turns
 * a deadline in counts into a host time point, caps it and hands it to Sleeper, which blocks once
 * on the caller's descriptors. A return may come before the deadline, so the caller has to look at
 * the clock again.
 */
#include "host/clock.h"

#include <poll.h>
#include <time.h>

#include <algorithm>

#include "host/signals.h"
#include "machine/pit.h"

namespace skq::host {

namespace {

timespec timespecOf(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return {time_t(secs.count()), long((d - secs).count())};
}

}  // namespace

uint64_t RealClock::countsOf(MonotonicClock::duration d) {
    if (d.count() <= 0) return 0;
    const auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    // Whole seconds and the rest are scaled apart, because multiplying the full nanosecond count
    // would overflow 64 bits far sooner. 1.5 s gives PitInputHz plus half of it, rounded down.
    return ns / 1000000000u * PitInputHz + ns % 1000000000u * PitInputHz / 1000000000u;
}

std::chrono::nanoseconds RealClock::durationOf(uint64_t counts) {
    // Rounded up, so that a deadline made from a count is never before that count.
    return std::chrono::nanoseconds(counts / PitInputHz * 1000000000u +
                                    (counts % PitInputHz * 1000000000u + PitInputHz - 1) /
                                        PitInputHz);
}

void RealClock::sleepUntil(uint64_t deadline_counts, std::chrono::nanoseconds longest,
                           const std::vector<int>& fds) {
    auto deadline = at(deadline_counts);
    const auto start = MonotonicClock::now();
    if (deadline > start && deadline - start > longest) deadline = start + longest;
    sleeper_.sleepUntil(fds, deadline);
}

void Sleeper::sleepUntil(const std::vector<int>& fds, MonotonicClock::time_point deadline) {
    Signals& signals = Signals::process();
    if (signals.pending() != 0) {
        signals.drain();
        return;
    }
    polled_.clear();
    for (int fd : fds) polled_.push_back({fd, POLLIN, 0});
    // ppoll refuses a negative time, so a deadline already past becomes zero and the descriptors
    // are still looked at once.
    const auto left = std::max(deadline - MonotonicClock::now(), MonotonicClock::duration::zero());
    const timespec ts = timespecOf(left);
    const int ready = ppoll(polled_.data(), polled_.size(), &ts, nullptr);
    if (ready == 0) return;
    // The wake pipe is emptied only when a signal may have ended the sleep.
    const int wake = signals.wakeFd();
    for (const pollfd& p : polled_)
        if (ready < 0 || (p.fd == wake && p.revents != 0)) return signals.drain();
}

}  // namespace skq::host
