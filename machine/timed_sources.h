// Things with timed events of their own that the machine serves at its poll points.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace skq {

// Something with its own timed events that must wake the idle call and be served at poll
// points in interrupt context: the driver's scripted MIDI input, a device's input file.
class TimedSource {
  public:
    virtual ~TimedSource() = default;
    // Machine time of the next event, or nothing when none is scheduled.
    virtual std::optional<uint64_t> nextEventCounts() const = 0;
    // A host file descriptor whose readability wakes the real clock's idle, or -1.
    virtual int wakeFd() const { return -1; }
    // Serve what is due by now. Runs at a poll point with interrupts disabled, like an IRQ.
    virtual void service(uint64_t now_counts) = 0;
};

// The sources a machine serves, in the order they were added.
class TimedSources {
  public:
    void add(TimedSource* source);
    void remove(TimedSource* source);
    bool empty() const { return sources_.empty(); }
    // Whether serveDue is running (a source served reaches a poll point).
    bool serving() const { return serving_; }
    // Serve each source whose next event is due by now(). A source may add or remove sources
    // while it is served; one removed is not served.
    void serveDue(const std::function<uint64_t()>& now);
    // The earliest next event of them all.
    std::optional<uint64_t> nextEvent() const;
    // The descriptors that wake the real clock's idle for them.
    void addWakeFds(std::vector<int>& fds) const;

  private:
    std::vector<TimedSource*> sources_;
    bool serving_ = false;
};

}  // namespace skq
