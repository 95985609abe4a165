// The machine time to frame count of one rendering run: frame positions are recomputed from the
// first time seen, so no rounding builds up.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace skq::devices {

class FrameClock {
  public:
    explicit FrameClock(uint32_t rate) : rate_(rate) {}
    // Frames due by machine time now (PIT counts), from the first time given.
    uint64_t target(uint64_t now_counts);
    bool started() const { return started_; }
    void reset() {
        started_ = false;
        rendered_ = 0;
    }

    // render(n) for chunks of at most max_chunk frames until the frames due by now are done.
    template <class Render>
    void renderTo(uint64_t now_counts, size_t max_chunk, Render render) {
        const uint64_t due = target(now_counts);
        while (rendered_ < due) {
            const size_t n = size_t(std::min<uint64_t>(due - rendered_, max_chunk));
            rendered_ += n;
            render(n);
        }
    }

    // The release tail after the last event: render(n) for blocks of 10 ms until quiet() says
    // the last block was silent with nothing sounding, at most 2 s.
    template <class Quiet, class Render>
    void renderTail(Quiet quiet, Render render) {
        const uint32_t block = rate_ / 100;
        for (uint32_t done = 0; done < 2 * rate_; done += block) {
            if (quiet()) break;
            rendered_ += block;
            render(block);
        }
    }

  private:
    uint32_t rate_;
    bool started_ = false;
    uint64_t originCounts_ = 0;
    uint64_t rendered_ = 0;
};

}  // namespace skq::devices
