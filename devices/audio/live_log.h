// Live audio's timing, for measuring it, written to the file that SKQ_LIVE_LOG names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/audio/live_feed.h"

namespace skq::devices {

// SKQ_LIVE_LOG names a file that live audio writes its timing to when it closes, for measuring
// it: a line "push NS FRAMES" after each hand-over of frames to the audio thread (the host's
// monotonic clock in nanoseconds, the frames handed over in all), and at each pull of the audio
// thread "play NS LATENCY_NS DOWNSTREAM_NS SPEED WAITING" (the latency the feed measured, what
// waited downstream of it, the speed it played at, the frames not yet played). Kept in memory
// while playing, so that no file is written on the way; the audio thread's lines go into room
// set aside at the open (20 minutes of pulls every 5 ms), so that it never allocates.
class LiveLog {
  public:
    static constexpr size_t PlayLines = 20 * 60 * 200;

    // path: the file written at close; empty: none, and nothing is kept.
    explicit LiveLog(std::string path);
    ~LiveLog();
    LiveLog(const LiveLog&) = delete;
    LiveLog& operator=(const LiveLog&) = delete;

    // Machine thread.
    void pushed(uint64_t frames, int64_t ns) {
        if (!path_.empty()) pushes_.push_back({ns, frames});
    }
    // Audio thread.
    void played(const LiveFeed& feed, int64_t ns, int64_t downstream) {
        if (path_.empty() || plays_used_ >= plays_.size()) return;
        plays_[plays_used_++] = {ns, feed.latencyNs(), downstream, feed.speed(), feed.waiting()};
    }

  private:
    struct Push {
        int64_t ns;
        uint64_t frames;
    };
    struct Play {
        int64_t ns, latency, downstream;
        double speed;
        size_t waiting;
    };
    void write();

    std::string path_;
    std::vector<Push> pushes_;
    std::vector<Play> plays_;
    size_t plays_used_ = 0;
};

}  // namespace skq::devices
