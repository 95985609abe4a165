#include "devices/audio/audio_output.h"

#include <fcntl.h>
#include <fluidsynth.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <samplerate.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "devices/audio/fluid_handles.h"
#include "devices/backend.h"
#include "files/audio_stdout.h"
#include "files/unique_fd.h"
#include "text/shown_text.h"

namespace skq::driver {

namespace {

// Audio drivers are tried in this order, then any others FluidSynth offers; the file driver
// is never one of them (a WAV is written by the output itself).
constexpr std::array<const char*, 7> PreferredAudioDrivers = {
    "pipewire", "pulseaudio", "alsa", "sdl3", "sdl2", "jack", "oss",
};

constexpr size_t RingFrames = 1 << 16;  // live audio: about 1.5 s
// The audio driver takes a period at a time. FluidSynth gives PulseAudio a buffer of one period,
// and its default 64 frames (1.5 ms) run dry under any load; two periods stay below the
// prebuffer, so a driver that fills its whole buffer at the start (ALSA, OSS) finds it waiting.
constexpr int AudioPeriodFrames = 1024;
constexpr int AudioPeriods = 2;
// PulseAudio's stream holds about this much (its target length, the sink's own latency in it),
// and asks for more once this much has played.
constexpr uint64_t PulseBufferMs = 20;
constexpr uint64_t PulseRequestMs = 5;
// The audio thread's real-time priority where the host grants one: low, below a sound server's.
constexpr int AudioThreadPriority = 10;

std::mutex logMutex;
std::string lastFluidError;

void keepFluidError(int, const char* message, void*) {
    std::lock_guard lock(logMutex);
    lastFluidError = message ? message : "";
}
void dropFluidMessage(int, const char*, void*) {}

// A file that can be written where it is, or made in its folder (errno says why not).
bool writableFile(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        errno = EISDIR;
        return false;
    }
    if (fs::exists(p, ec)) return ::access(p.c_str(), W_OK) == 0;
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Probing audio drivers must not start a JACK server: the JACK client library reads this when a
// driver connects. Set before the first driver is tried, unless the user has set it.
void keepJackServerDown() {
    if (!std::getenv("JACK_NO_START_SERVER")) ::setenv("JACK_NO_START_SERVER", "1", 0);
}

// Swapping standard error is safe only while no other thread can be writing to it.
bool onlyThread() {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/self/task", ec);
    return !ec && std::distance(tasks, std::filesystem::directory_iterator{}) == 1;
}

// Audio libraries probed for a device that is not there print their own complaints; while the
// drivers are tried, standard error goes nowhere.
class QuietStderr {
  public:
    QuietStderr() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
        std::fflush(stderr);
        const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (saved_ && null) dup2(null.get(), STDERR_FILENO);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_) dup2(saved_.get(), STDERR_FILENO);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    UniqueFd saved_;  // standard error as it was
};

}  // namespace

void routeFluidLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        fluid_set_log_function(FLUID_PANIC, keepFluidError, nullptr);
        fluid_set_log_function(FLUID_ERR, keepFluidError, nullptr);
        fluid_set_log_function(FLUID_WARN, dropFluidMessage, nullptr);
        fluid_set_log_function(FLUID_INFO, dropFluidMessage, nullptr);
        fluid_set_log_function(FLUID_DBG, dropFluidMessage, nullptr);
    });
}

std::string takeFluidError() {
    std::lock_guard lock(logMutex);
    std::string e;
    e.swap(lastFluidError);
    return e;
}

// ---- Ring and clock ----

FrameRing::FrameRing() : buf_(RingFrames * 2) {}

size_t FrameRing::push(const float* interleaved, size_t frames) {
    size_t head = head_.load(std::memory_order_relaxed);
    size_t room = RingFrames - (head - tail_.load(std::memory_order_acquire));
    frames = std::min(frames, room);
    for (size_t i = 0; i < frames; ++i) {
        size_t at = ((head + i) & (RingFrames - 1)) * 2;
        buf_[at] = interleaved[2 * i];
        buf_[at + 1] = interleaved[2 * i + 1];
    }
    head_.store(head + frames, std::memory_order_release);
    return frames;
}

size_t FrameRing::pop(float* interleaved, size_t frames) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    frames = std::min(frames, head_.load(std::memory_order_acquire) - tail);
    for (size_t i = 0; i < frames; ++i) {
        size_t at = ((tail + i) & (RingFrames - 1)) * 2;
        interleaved[2 * i] = buf_[at];
        interleaved[2 * i + 1] = buf_[at + 1];
    }
    tail_.store(tail + frames, std::memory_order_release);
    return frames;
}

// ---- Live feed ----

namespace {

constexpr int64_t NsPerSecond = 1'000'000'000;
// The pushes whose earliest hand-over gives the origin: those of the last one or two windows.
constexpr int64_t OriginWindowNs = NsPerSecond;
// The latency measured at each pull is smoothed over about this long before it steers.
constexpr double SmoothingNs = 0.5e9;
// The correction per second of latency off the target: 10 ms off, 0.1 % faster or slower.
constexpr double CorrectionPerSecond = 0.1;
// The ring keeps at least this much ahead of what the server holds (the machine's timer ticks
// and a late wake-up of its thread come out of it).
constexpr int64_t MinRingLeadNs = 20'000'000;
static_assert(int64_t(PulseBufferMs) * 1'000'000 + MinRingLeadNs <= LiveTargetNs);
// A latency off the target for good (a clock that differs from the host's) is summed over
// about this long into a lasting correction, of at most MaxDrift.
constexpr double DriftNs = 20e9;
constexpr double MaxDrift = 0.001;
constexpr double DriftBandSeconds = 0.003;
// Frames taken from the ring ahead of the resampler at most.
constexpr size_t PendingFrames = 4096;

}  // namespace

// libsamplerate's fastest band-limited converter: the ratio may change from one call to the
// next, and it glides between them.
struct LiveFeed::Resampler {
    Resampler() {
        int error = 0;
        state = src_new(SRC_SINC_FASTEST, 2, &error);
    }
    ~Resampler() {
        if (state) src_delete(state);
    }
    SRC_STATE* state = nullptr;
};

LiveFeed::LiveFeed(uint32_t rate, int64_t target_ns)
    : rate_(rate),
      target_(target_ns),
      resampler_(std::make_unique<Resampler>()),
      pending_(PendingFrames * 2) {}

LiveFeed::~LiveFeed() = default;

size_t LiveFeed::room() const {
    return RingFrames - ring_.available();
}

void LiveFeed::push(const float* interleaved, size_t frames, int64_t now_ns) {
    const size_t taken = ring_.push(interleaved, frames);
    if (taken < frames) dropped_.fetch_add(frames - taken, std::memory_order_relaxed);
    pushed_ += frames;
    // The release tail comes at once, ahead of its time: it says nothing of the latency.
    if (draining_.load(std::memory_order_acquire)) return;
    // This push says frame 0 was due at now less the frames handed over so far. A push the host
    // ran late says later; the earliest of the window is the machine's own time.
    const int64_t origin = now_ns - int64_t(pushed_ * uint64_t(NsPerSecond) / rate_);
    if (now_ns - windowStart_ >= OriginWindowNs) {
        lastEarliest_ = windowEarliest_;
        windowEarliest_ = INT64_MAX;
        windowStart_ = now_ns;
    }
    windowEarliest_ = std::min(windowEarliest_, origin);
    origin_.store(std::min(windowEarliest_, lastEarliest_), std::memory_order_release);
}

void LiveFeed::fillPending(size_t wanted) {
    if (pendingAt_ > 0) {
        std::copy(pending_.begin() + long(2 * pendingAt_), pending_.begin() + long(2 * pendingEnd_),
                  pending_.begin());
        pendingEnd_ -= pendingAt_;
        pendingAt_ = 0;
    }
    wanted = std::min(wanted, PendingFrames);
    if (pendingEnd_ >= wanted) return;
    const size_t got = ring_.pop(pending_.data() + 2 * pendingEnd_, wanted - pendingEnd_);
    pendingEnd_ += got;
    taken_ += got;
}

int64_t LiveFeed::skipSilence(int64_t latency) {
    // Silence that has waited longer than the target before playing first starts (an audio
    // driver that began late, a device opened long before its first sound) is let go, up to
    // the target: no sound is lost, and the sound that follows is not late by it.
    int64_t skipped = 0;
    while (latency - skipped > target_) {
        fillPending(PendingFrames);
        const size_t over = size_t((latency - skipped - target_) * int64_t(rate_) / NsPerSecond);
        size_t n = 0;
        while (n < std::min(over, pendingFrames()) &&
               std::abs(pending_[2 * (pendingAt_ + n)]) <= SilentFloat &&
               std::abs(pending_[2 * (pendingAt_ + n) + 1]) <= SilentFloat)
            ++n;
        if (n == 0) break;
        pendingAt_ += n;
        skipped += int64_t(n) * NsPerSecond / int64_t(rate_);
    }
    return skipped;
}

void LiveFeed::playOut(float* out, size_t frames, int64_t now_ns, int64_t downstream_ns) {
    std::fill(out, out + 2 * frames, 0.0f);
    const bool draining = draining_.load(std::memory_order_acquire);
    const int64_t origin = origin_.load(std::memory_order_acquire);
    if (origin == INT64_MAX || !resampler_->state) return;  // nothing handed over yet

    // The frame that plays next was handed over at origin plus its place, and plays once what
    // waits downstream has played. Its place: where the resampler's output has got to in the
    // ring's frames (the frames it has taken in but not yet given out are not played yet).
    if (!playing_ && !measured_) played_ = double(taken_ - pendingFrames());
    const int64_t due = origin + int64_t(played_ * double(NsPerSecond) / rate_);
    int64_t latency = now_ns + downstream_ns - due;
    size_t start = 0;  // the frames of silence before playing starts
    if (!playing_) {
        if (!draining && !measured_) {
            const int64_t skipped = skipSilence(latency);
            latency -= skipped;
            played_ += double(skipped) * rate_ / double(NsPerSecond);
        }
        // Playing starts within this pull, at the frame that makes the target exactly.
        const int64_t pull = int64_t(frames) * NsPerSecond / rate_;
        if (!draining && (latency + pull < target_ || ring_.available() + pendingFrames() == 0))
            return;
        if (!draining && latency < target_) {
            start = size_t((target_ - latency) * int64_t(rate_) / NsPerSecond);
            latency += int64_t(start) * NsPerSecond / rate_;
        }
        playing_ = true;
        if (!measured_) {
            smoothed_ = double(latency);
            smoothedDownstream_ = double(downstream_ns);
        }
        measured_ = true;
        lastPull_ = now_ns;
    }
    const double dt = double(std::clamp<int64_t>(now_ns - lastPull_, 0, NsPerSecond / 10));
    lastPull_ = now_ns;
    smoothed_ += (double(latency) - smoothed_) * std::min(1.0, dt / SmoothingNs);
    smoothedDownstream_ +=
        (double(downstream_ns) - smoothedDownstream_) * std::min(1.0, dt / SmoothingNs);
    latency_.store(latency, std::memory_order_relaxed);
    if (!draining) {
        // A server that holds more than the target allows leaves the ring too little: the
        // target then rises with it, as smoothly.
        const double target =
            std::max(double(target_), smoothedDownstream_ + double(MinRingLeadNs));
        const double off = (smoothed_ - target) / double(NsPerSecond);
        // In proportion, and a slow sum of what is left over near the target (a clock that
        // differs for good; a step being taken back is no drift).
        if (std::abs(off) < DriftBandSeconds)
            drift_ =
                std::clamp(drift_ + off * CorrectionPerSecond * dt / DriftNs, -MaxDrift, MaxDrift);
        speed_ = 1.0 + std::clamp(off * CorrectionPerSecond + drift_, -LiveMaxCorrection,
                                  LiveMaxCorrection);
    }

    size_t made = start;
    while (made < frames) {
        // No more than the output needs: the resampler would take in all it is given, and the
        // ring would look dry while its frames wait inside.
        const size_t needed = size_t(double(frames - made) * speed_) + 2;
        fillPending(needed);
        SRC_DATA d{};
        d.data_in = pending_.data() + 2 * pendingAt_;
        d.input_frames = long(std::min(pendingFrames(), needed));
        d.data_out = out + 2 * made;
        d.output_frames = long(frames - made);
        d.src_ratio = 1.0 / speed_;
        if (src_process(resampler_->state, &d) != 0) break;
        pendingAt_ += size_t(d.input_frames_used);
        made += size_t(d.output_frames_gen);
        played_ += double(d.output_frames_gen) * speed_;
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
    pendingShown_.store(pendingFrames(), std::memory_order_relaxed);
    if (made < frames && !draining) {
        // Ran dry: a gap. The frames to come start again once they have waited the target; the
        // resampler's history is the sound before the gap.
        underruns_.fetch_add(1, std::memory_order_relaxed);
        playing_ = false;
        src_reset(resampler_->state);
        played_ = double(taken_ - pendingFrames());
    }
}

uint64_t FrameClock::target(uint64_t now_counts) {
    if (!started_) {
        started_ = true;
        originCounts_ = now_counts;
    }
    if (now_counts <= originCounts_) return 0;
    return (now_counts - originCounts_) * rate_ / CountsPerSecond;
}

// ---- Live audio ----

namespace {

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

    LiveLog() {
        if (const char* path = std::getenv("SKQ_LIVE_LOG"); path && *path) {
            path_ = path;
            pushes_.reserve(1 << 16);
            plays_.resize(PlayLines);
        }
    }
    ~LiveLog() { write(); }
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
    void write() {
        if (path_.empty()) return;
        std::FILE* f = std::fopen(path_.c_str(), "w");
        if (!f) return;
        for (const Push& p : pushes_)
            std::fprintf(f, "push %lld %llu\n", static_cast<long long>(p.ns),
                         static_cast<unsigned long long>(p.frames));
        for (size_t i = 0; i < plays_used_; ++i) {
            const Play& p = plays_[i];
            std::fprintf(f, "play %lld %lld %lld %.6f %zu\n", static_cast<long long>(p.ns),
                         static_cast<long long>(p.latency), static_cast<long long>(p.downstream),
                         p.speed, p.waiting);
        }
        std::fclose(f);
    }

    std::string path_;
    std::vector<Push> pushes_;
    std::vector<Play> plays_;
    size_t plays_used_ = 0;
};

// Asks for real-time scheduling for the calling thread (the audio thread), as audio drivers do,
// where the host allows it; elsewhere the thread stays as it is. Not kept by a child.
void makeUrgent() {
    sched_param p{};
    p.sched_priority = AudioThreadPriority;
    (void)sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &p);
}

// Live audio's own PulseAudio stream (also what PipeWire serves): a small buffer in the server,
// and the server's own measure of how long what is written now waits before it plays, which the
// feed needs. The threaded main loop's thread is the audio thread.
class PulseStream {
  public:
    ~PulseStream() { stop(); }

    // Connected and playing (silence until the feed has frames), or false.
    bool open(uint32_t rate, LiveFeed* feed, LiveLog* log) {
        feed_ = feed;
        log_ = log;
        rate_ = rate;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "SKQ audio kit");
        if (!context_) return false;
        pa_context_set_state_callback(context_, &PulseStream::signal, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        started_ = true;
        const bool ok = waitContext() && connectStream();
        pa_threaded_mainloop_unlock(loop_);
        return ok && waitPlaying();
    }

    // How often the server found the stream empty (the audio thread wrote too late).
    uint64_t serverUnderruns() const { return serverUnderruns_.load(std::memory_order_relaxed); }

    // After the feed has played out: what the server still holds plays before the stream goes.
    void finish() {
        if (!stream_) return;
        pa_threaded_mainloop_lock(loop_);
        finishing_ = true;  // nothing more is written, and the server running dry is the end
        pa_operation* o = pa_stream_drain(stream_, nullptr, nullptr);
        pa_threaded_mainloop_unlock(loop_);
        if (!o) return;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            pa_threaded_mainloop_lock(loop_);
            const bool done = pa_operation_get_state(o) != PA_OPERATION_RUNNING;
            pa_threaded_mainloop_unlock(loop_);
            if (done || std::chrono::steady_clock::now() >= limit) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pa_threaded_mainloop_lock(loop_);
        pa_operation_unref(o);
        pa_threaded_mainloop_unlock(loop_);
    }

  private:
    static void signal(pa_context*, void* data) {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(data)->loop_, 0);
    }
    static void signalStream(pa_stream*, void* data) {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(data)->loop_, 0);
    }
    static void underflow(pa_stream*, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        if (!self->finishing_) self->serverUnderruns_.fetch_add(1, std::memory_order_relaxed);
    }

    // Audio thread: the server asks for bytes.
    static void write(pa_stream* s, size_t bytes, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        if (self->finishing_) return;
        self->asked_.fetch_add(bytes, std::memory_order_relaxed);
        if (!self->urgent_) {
            makeUrgent();
            self->urgent_ = true;
        }
        while (bytes >= FrameBytes) {
            void* buffer = nullptr;
            size_t n = bytes;
            if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
            n = std::min(n, bytes) / FrameBytes * FrameBytes;
            if (n == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            pa_usec_t latency = 0;
            int negative = 0;
            int64_t downstream = self->nominalNs();
            if (pa_stream_get_latency(s, &latency, &negative) == 0)
                downstream = negative ? 0 : int64_t(latency) * 1000;
            const int64_t now = monotonicNs();
            self->feed_->playOut(static_cast<float*>(buffer), n / FrameBytes, now, downstream);
            self->log_->played(*self->feed_, now, downstream);
            if (pa_stream_write(s, buffer, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= n;
        }
    }

    int64_t nominalNs() const { return int64_t(PulseBufferMs) * 1'000'000; }

    // A sink that was idle may start playing only when its idle block ends (PulseAudio's null
    // sink sleeps up to 2 s): frames handed over before would wait all that time, and the
    // latency would start that much too high. The stream is ready once the server has asked
    // for more than its first fill (it plays), or after 3 s in any case.
    bool waitPlaying() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        const uint64_t first = pa_usec_to_bytes(PulseBufferMs * 1000, &sampleFormat_);
        while (asked_.load(std::memory_order_relaxed) <= first &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }

    bool waitContext() {
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(st)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
    }

    bool connectStream() {
        sampleFormat_ = {PA_SAMPLE_FLOAT32LE, rate_, 2};
        stream_ = pa_stream_new(context_, "live audio", &sampleFormat_, nullptr);
        if (!stream_) return false;
        pa_stream_set_state_callback(stream_, &PulseStream::signalStream, this);
        pa_stream_set_write_callback(stream_, &PulseStream::write, this);
        pa_stream_set_underflow_callback(stream_, &PulseStream::underflow, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(PulseBufferMs * 1000, &sampleFormat_));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(pa_usec_to_bytes(PulseRequestMs * 1000, &sampleFormat_));
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
            return false;
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(st)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
    }

    void stop() {
        if (loop_ && started_) pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_ && started_) {
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        started_ = false;
    }

    static constexpr size_t FrameBytes = 2 * sizeof(float);
    LiveFeed* feed_ = nullptr;
    LiveLog* log_ = nullptr;
    uint32_t rate_ = OutputSampleRate;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
    bool urgent_ = false;
    bool finishing_ = false;  // under the main loop's lock
    pa_sample_spec sampleFormat_{};
    std::atomic<uint64_t> asked_{0};  // bytes the server has asked for
    std::atomic<uint64_t> serverUnderruns_{0};
};

// The target latency through an audio driver of FluidSynth, whose buffer holds all its periods
// and which takes a period at a time from the ring: LiveTargetNs beyond what PulseAudio's
// stream holds.
int64_t fluidTargetNs(uint32_t rate) {
    const int64_t buffer = int64_t(AudioPeriodFrames) * (AudioPeriods + 1) * 1'000'000'000 / rate;
    return LiveTargetNs - int64_t(PulseBufferMs) * 1'000'000 + buffer;
}

}  // namespace

// The audio output and what its thread shares with the machine thread: a PulseAudio stream of
// our own, else one of FluidSynth's audio drivers.
struct AudioOutput::Live {
    Live(uint32_t frames_per_second, int64_t target_ns)
        : rate(frames_per_second), feed(frames_per_second, target_ns) {}

    // Audio thread of a FluidSynth driver: hand out what the machine thread rendered.
    static int playOut(void* data, int len, int, float*[], int nout, float* out[]) {
        auto* live = static_cast<Live*>(data);
        if (!live->urgent) {
            makeUrgent();
            live->urgent = true;
        }
        if (nout < 2 || len <= 0) return FLUID_OK;
        // What waits in the driver: its buffer, all but the period being filled.
        const int64_t downstream =
            int64_t(AudioPeriodFrames) * AudioPeriods * 1'000'000'000 / live->rate;
        for (size_t done = 0; done < size_t(len);) {
            const size_t n = std::min(size_t(len) - done, live->scratch.size() / 2);
            const int64_t now = monotonicNs();
            live->feed.playOut(live->scratch.data(), n, now, downstream);
            live->log.played(live->feed, now, downstream);
            for (size_t i = 0; i < n; ++i) {
                out[0][done + i] = live->scratch[2 * i];
                out[1][done + i] = live->scratch[2 * i + 1];
            }
            done += n;
        }
        return FLUID_OK;
    }

    // Let the audio thread play what is still in the ring before the output goes.
    void drain() {
        feed.startDraining();
        auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(1000 * feed.waiting() / rate + 500);
        while (feed.waiting() > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (pulse) pulse->finish();
    }

    uint32_t rate;
    std::string driverName;
    LiveLog log;
    uint64_t pushed = 0;
    LiveFeed feed;
    std::vector<float> scratch = std::vector<float>(2 * AudioPeriodFrames);
    bool urgent = false;
    // The audio threads play from feed: they go first, then the settings.
    std::unique_ptr<PulseStream> pulse;
    FluidSettings settings;
    FluidAudioDriver driver;
};

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto where = std::filesystem::absolute(path, ec);
    return ec ? path : where.lexically_normal().string();
}

AudioOutput::AudioOutput(std::string who, std::string auto_wav_name, uint32_t rate)
    : who_(std::move(who)), autoWavName_(std::move(auto_wav_name)), rate_(rate) {}

AudioOutput::~AudioOutput() {
    close();
}

bool AudioOutput::open(const OutputChoice& choice, bool virtual_clock,
                       const std::string& what_sounds, std::string& error) {
    close();
    wavLazy_ = liveLazy_ = liveAuto_ = false;
    said_ = false;
    whatSounds_ = what_sounds;
    autoReason_.clear();
    error_ = 0;
    outputFailed_ = false;
    mode_ = choice.mode;
    chosenNone_ = mode_ == OutputMode::None;
    wavPath_ = choice.wav_path;
    format_ = choice.format;
    if (mode_ == OutputMode::Auto) {
        if (virtual_clock) {
            // Live audio cannot keep pace with a virtual clock: the music goes to a file.
            autoReason_ = "virtual clock";
            mode_ = OutputMode::Wav;
            wavPath_ = autoWavName_;
            format_ = SoundFormat::Wav;
        } else {
            mode_ = OutputMode::Audio;
            liveLazy_ = liveAuto_ = true;
        }
    } else if (mode_ == OutputMode::Audio) {
        liveLazy_ = true;
    }
    if (mode_ == OutputMode::Wav && wavPath_ == StandardOutputPath) {
        if (::isatty(audioStandardOutput())) {
            error = who_ + ": standard output is a terminal, which takes no " +
                    soundFormatName(format_).title + " audio; send it into a pipe or a file";
            mode_ = OutputMode::None;
            return false;
        }
        wavLazy_ = true;
    } else if (mode_ == OutputMode::Wav) {
        if (!writableFile(wavPath_)) {
            error = who_ + ": cannot write " + shownText(wavPath_, std::string::npos) + ": " +
                    std::strerror(errno);
            mode_ = OutputMode::None;
            return false;
        }
        wavLazy_ = true;
    }
    opened_ = true;
    return true;
}

bool AudioOutput::start() {
    if (!opened_ || !liveLazy_) return false;
    liveLazy_ = false;
    if (openLive()) return true;
    if (!liveAuto_) {
        std::fprintf(stderr, "%s: no live audio output could be opened (tried %s)\n", who_.c_str(),
                     triedDrivers_.c_str());
        noteFailure();
        mode_ = OutputMode::None;
        return true;
    }
    autoReason_ = "no live audio output";
    mode_ = OutputMode::Wav;
    wavPath_ = autoWavName_;
    format_ = SoundFormat::Wav;
    wavLazy_ = true;  // a file that cannot be made is said at the first audio
    return true;
}

void AudioOutput::close() {
    if (opened_) {
        if (mode_ == OutputMode::Audio && live_) live_->drain();
        const bool stream = wav_.isStream();
        if (!wav_.finish()) failOutput(stream);
    }
    opened_ = false;
    if (live_) {
        const uint64_t underruns = live_->feed.underruns();
        const uint64_t server = live_->pulse ? live_->pulse->serverUnderruns() : 0;
        const uint64_t dropped = live_->feed.dropped();
        live_.reset();
        // Ours (the ring ran dry: the machine rendered too late), the server's (it found the
        // stream empty: the audio thread wrote too late), and frames that found the ring full.
        if (underruns != 0 || server != 0 || dropped != 0)
            std::fprintf(stderr,
                         "Audio output: %llu underruns, %llu in the sound server, %llu frames "
                         "dropped\n",
                         static_cast<unsigned long long>(underruns),
                         static_cast<unsigned long long>(server),
                         static_cast<unsigned long long>(dropped));
    }
    mode_ = OutputMode::None;
}

bool AudioOutput::openLive() {
    routeFluidLog();
    triedDrivers_.clear();
    std::optional<QuietStderr> quiet;
    if (onlyThread()) quiet.emplace();
    {
        // PulseAudio first, through a stream of our own.
        auto live = std::make_unique<Live>(rate_, LiveTargetNs);
        live->pulse = std::make_unique<PulseStream>();
        triedDrivers_ = "pulseaudio";
        if (live->pulse->open(rate_, &live->feed, &live->log)) {
            live->driverName = "pulseaudio";
            live_ = std::move(live);
            return true;
        }
    }
    auto live = std::make_unique<Live>(rate_, fluidTargetNs(rate_));
    live->settings.reset(new_fluid_settings());
    fluid_settings_t* settings = live->settings.get();
    fluid_settings_setnum(settings, "synth.sample-rate", rate_);
    fluid_settings_setstr(settings, "audio.sample-format", "float");
    fluid_settings_setint(settings, "audio.period-size", AudioPeriodFrames);
    fluid_settings_setint(settings, "audio.periods", AudioPeriods);

    std::vector<std::string> offered;
    fluid_settings_foreach_option(
        settings, "audio.driver", &offered, [](void* data, const char*, const char* option) {
            static_cast<std::vector<std::string>*>(data)->push_back(option);
        });
    std::vector<std::string> order;
    for (const char* name : PreferredAudioDrivers)
        if (std::find(offered.begin(), offered.end(), name) != offered.end()) order.push_back(name);
    for (const std::string& name : offered)
        if (name != "file" && std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(name);

    keepJackServerDown();
    for (const std::string& name : order) {
        if (name == "pulseaudio") continue;  // tried above
        if (!triedDrivers_.empty()) triedDrivers_ += ", ";
        triedDrivers_ += name;
        fluid_settings_setstr(settings, "audio.driver", name.c_str());
        live->driver.reset(new_fluid_audio_driver2(settings, &Live::playOut, live.get()));
        if (live->driver) {
            live->driverName = name;
            live_ = std::move(live);
            return true;
        }
    }
    takeFluidError();
    if (triedDrivers_.empty()) triedDrivers_ = "none offered";
    return false;
}

void AudioOutput::playLive(const float* interleaved, size_t frames) {
    if (mode_ != OutputMode::Audio || !live_) return;
    // Only the release tail, rendered at once, or an audio thread that has stopped fills the
    // ring: the tail waits for room, for a second at most.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (live_->feed.room() < frames && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t now = monotonicNs();
    live_->feed.push(interleaved, frames, now);
    live_->pushed += frames;
    live_->log.pushed(live_->pushed, now);
    if (!said_) sayOutput("playing live audio through " + live_->driverName);
}

void AudioOutput::endOfMusic() {
    if (mode_ == OutputMode::Audio && live_) live_->feed.startDraining();
}

void AudioOutput::discard() {
    if (chosenNone_ && !said_) sayOutput("discarding the audio (output none)");
}

// Says where the audio goes and what sounds, when the first audio is rendered.
void AudioOutput::sayOutput(const std::string& where) {
    if (said_) return;
    said_ = true;
    sayWhereSoundGoes(who_ + ": " + where + ", " + whatSounds_);
}

uint16_t AudioOutput::takeError() {
    return std::exchange(error_, uint16_t(0));
}

void AudioOutput::writeWav(const int16_t* interleaved, size_t frames) {
    if (mode_ != OutputMode::Wav) return;
    if (wavLazy_) {
        wavLazy_ = false;
        std::string error;
        if (!wav_.open(wavPath_, format_, rate_, who_, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            noteFailure();
            mode_ = OutputMode::None;
            return;
        }
    }
    if (!said_ && wav_.isOpen()) {
        std::string where = "writing the audio to " +
                            (wavPath_ == StandardOutputPath ? shownPath() : absolutePath(wavPath_));
        sayOutput(autoReason_.empty() ? where : autoReason_ + ", " + where);
    }
    if (wav_.isOpen() && !wav_.write(interleaved, frames)) failOutput(wav_.isStream());
}

void AudioOutput::failOutput(bool stream) {
    const int why = errno;
    if (!outputFailed_) {
        if (why == EPIPE && stream) {
            std::fprintf(stderr, "%s: %s was closed by its reader; the rest of the audio is lost\n",
                         who_.c_str(), shownPath().c_str());
        } else {
            std::fprintf(stderr, "%s: writing %s failed; the rest of the audio is lost\n",
                         who_.c_str(), shownPath().c_str());
        }
        noteFailure();
    }
    wav_.finish();
    mode_ = OutputMode::None;
}

// The sound file as the lines name it: standard output, or its path as given.
std::string AudioOutput::shownPath() const {
    if (wavPath_ == StandardOutputPath)
        return std::string("standard output (") + soundFormatName(format_).title + ")";
    return shownText(wavPath_, std::string::npos);
}

// A failure said on standard error: the error is set and the run ends with 1.
void AudioOutput::noteFailure() {
    outputFailed_ = true;
    error_ = ErrorOutputFailed;
}

}  // namespace skq::driver
