/*
 * Holds pointers to event sources without owning them, and serves those that are due in the order
 * they were added. nextEvent and addWakeFds give an idle wait its time limit and the descriptors
 * that may end it early.
 */
#include "machine/timed_sources.h"

#include <algorithm>

namespace skq {

void TimedSources::add(TimedSource* source) {
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) {
        sources_.push_back(source);
    }
}

void TimedSources::remove(TimedSource* source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void TimedSources::serveDue(const std::function<uint64_t()>& now) {
    // Most poll points find nothing due: the copy below is only made when something is.
    const uint64_t t = now();
    if (std::none_of(sources_.begin(), sources_.end(), [t](const TimedSource* s) {
            const auto due = s->nextEventCounts();
            return due && *due <= t;
        }))
        return;
    serving_ = true;
    const auto sources = sources_;
    for (TimedSource* s : sources) {
        // Looks the pointer up before using it, since a source served earlier in this pass may
        // have removed this one. A source added during the pass waits for the next call.
        if (std::find(sources_.begin(), sources_.end(), s) == sources_.end()) continue;
        const auto due = s->nextEventCounts();
        // Asks for the time again, because serving an earlier source may have moved it on.
        if (due && *due <= now()) s->service(now());
    }
    serving_ = false;
}

std::optional<uint64_t> TimedSources::nextEvent() const {
    std::optional<uint64_t> next;
    for (const TimedSource* s : sources_) {
        if (auto due = s->nextEventCounts()) next = std::min(next.value_or(UINT64_MAX), *due);
    }
    return next;
}

void TimedSources::addWakeFds(std::vector<int>& fds) const {
    for (const TimedSource* s : sources_) {
        if (int fd = s->wakeFd(); fd >= 0) fds.push_back(fd);
    }
}

}  // namespace skq
