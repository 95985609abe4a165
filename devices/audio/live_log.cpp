/*
 * Sets room aside at construction and writes the file at destruction, the push lines first and
 * then the play lines, so the two kinds are not merged by time.
 */
#include "devices/audio/live_log.h"

#include <cstdio>
#include <cstdlib>

namespace skq::devices {

LiveLog::LiveLog(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    // This is only a reserve, which pushes_ may outgrow; plays_ gets its full size at once, and
    // played drops lines beyond it.
    pushes_.reserve(1 << 16);
    plays_.resize(PlayLines);
}

LiveLog::~LiveLog() {
    write();
}

void LiveLog::write() {
    if (path_.empty()) return;
    std::FILE* f = std::fopen(path_.c_str(), "w");
    if (!f) return;
    for (const Push& p : pushes_)
        std::fprintf(f, "push %lld %llu\n", static_cast<long long>(p.ns),
                     static_cast<unsigned long long>(p.frames));
    // The entries from plays_used_ on were never filled.
    for (size_t i = 0; i < plays_used_; ++i) {
        const Play& p = plays_[i];
        std::fprintf(f, "play %lld %lld %lld %.6f %zu\n", static_cast<long long>(p.ns),
                     static_cast<long long>(p.latency), static_cast<long long>(p.downstream),
                     p.speed, p.waiting);
    }
    std::fclose(f);
}

}  // namespace skq::devices
