#include "devices/audio/pulse_stream.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "devices/audio/audio_thread.h"
#include "devices/audio/frames.h"
#include "devices/audio/live_feed.h"
#include "devices/audio/live_log.h"

namespace skq::devices {

static_assert(int64_t(PulseBufferMs) * 1'000'000 + MinRingLeadNs <= LiveTargetNs);

class PulseStream::Connection {
  public:
    ~Connection() { stop(); }

    // Connected and playing (silence until the feed has frames), or false.
    bool open(uint32_t rate, LiveFeed* feed, LiveLog* log, const std::string& sink) {
        sink_ = sink;
        feed_ = feed;
        log_ = log;
        rate_ = rate;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "SKQ audio kit");
        if (!context_) return false;
        pa_context_set_state_callback(context_, &Connection::contextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            why_ = refusal(pa_context_errno(context_));
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        started_ = true;
        // The connection and the stream are waited for until a deadline: a server that accepts
        // and then says nothing would keep libpulse waiting 30 s.
        pa_time_event* deadline = pa_context_rttime_new(
            context_, pa_rtclock_now() + PulseConnectTimeoutMs * PA_USEC_PER_MSEC,
            &Connection::timedOut, this);
        const bool ok = waitContext() && connectStream();
        if (deadline) pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
        opened_ = ok;
        pa_threaded_mainloop_unlock(loop_);
        return ok && waitPlaying();
    }

    std::string why() const { return why_; }
    bool gone() const { return gone_.load(std::memory_order_acquire); }
    bool unanswered() const { return unanswered_; }

    // How often the server found the stream empty (the audio thread wrote too late).
    uint64_t serverUnderruns() const { return serverUnderruns_.load(std::memory_order_relaxed); }

    // After the feed has played out: what the server still holds plays before the stream goes.
    void finish() {
        if (!stream_ || gone()) return;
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
    // Main loop thread, under its lock: the context's and the stream's states. A failure after
    // the open is the server going away.
    static void contextState(pa_context* c, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (self->opened_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
            self->markGone("the sound server went away (" +
                           std::string(pa_strerror(pa_context_errno(c))) + ")");
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    static void streamState(pa_stream* s, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (self->opened_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
            self->markGone("the sound server ended the stream (" +
                           std::string(pa_strerror(pa_context_errno(self->context_))) + ")");
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<Connection*>(data);
        self->timedOut_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    void markGone(std::string why) {
        if (gone()) return;
        why_ = std::move(why);
        gone_.store(true, std::memory_order_release);
    }

    // Why a connection failed; nothing when there was no server to connect to.
    static std::string refusal(int error) {
        if (error == PA_ERR_CONNECTIONREFUSED || error == PA_OK) return "";
        return std::string("the sound server refused the connection (") + pa_strerror(error) + ")";
    }

    // The server that the context tries, as " at NAME", when libpulse has chosen one.
    std::string serverShown() const {
        const char* server = pa_context_get_server(context_);
        return server && *server ? std::string(" at ") + server : "";
    }
    static void underflow(pa_stream*, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (!self->finishing_) self->serverUnderruns_.fetch_add(1, std::memory_order_relaxed);
    }

    // Audio thread: the server asks for bytes.
    static void write(pa_stream* s, size_t bytes, void* data) {
        auto* self = static_cast<Connection*>(data);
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
            if (!PA_CONTEXT_IS_GOOD(st)) {
                why_ = refusal(pa_context_errno(context_));
                return false;
            }
            if (timedOut_) {
                unanswered_ = true;
                why_ = "the sound server" + serverShown() + " did not answer within " +
                       std::to_string(PulseConnectTimeoutMs / 1000) + " s";
                return false;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Why the server refused the stream.
    std::string streamRefusal() const {
        const int error = pa_context_errno(context_);
        if (error == PA_ERR_NOENTITY) {
            // libpulse plays to the sink that PULSE_SINK names, else the server's own choice.
            return !sink_.empty() ? "the sound server has no sink \"" + sink_ + "\""
                                  : "the sound server has no sink to play to";
        }
        return std::string("the sound server refused a stream (") + pa_strerror(error) + ")";
    }

    bool connectStream() {
        sampleFormat_ = {PA_SAMPLE_FLOAT32LE, rate_, 2};
        stream_ = pa_stream_new(context_, "live audio", &sampleFormat_, nullptr);
        if (!stream_) return false;
        pa_stream_set_state_callback(stream_, &Connection::streamState, this);
        pa_stream_set_write_callback(stream_, &Connection::write, this);
        pa_stream_set_underflow_callback(stream_, &Connection::underflow, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(PulseBufferMs * 1000, &sampleFormat_));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(pa_usec_to_bytes(PulseRequestMs * 1000, &sampleFormat_));
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            why_ = streamRefusal();
            return false;
        }
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(st)) {
                why_ = streamRefusal();
                return false;
            }
            if (timedOut_) {
                unanswered_ = true;
                why_ = "the sound server" + serverShown() + " did not open a stream within " +
                       std::to_string(PulseConnectTimeoutMs / 1000) + " s";
                return false;
            }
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
    std::string sink_;  // PULSE_SINK's, which libpulse plays to
    uint32_t rate_ = OutputSampleRate;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
    bool opened_ = false;    // under the main loop's lock
    bool timedOut_ = false;  // under the main loop's lock
    bool unanswered_ = false;
    std::string why_;  // before the open returns, or before gone_ is set
    std::atomic<bool> gone_{false};
    bool urgent_ = false;
    bool finishing_ = false;  // under the main loop's lock
    pa_sample_spec sampleFormat_{};
    std::atomic<uint64_t> asked_{0};  // bytes the server has asked for
    std::atomic<uint64_t> serverUnderruns_{0};
};

PulseStream::PulseStream() : connection_(std::make_unique<Connection>()) {}

PulseStream::~PulseStream() = default;

bool PulseStream::open(uint32_t rate, LiveFeed* feed, LiveLog* log, const std::string& sink) {
    return connection_->open(rate, feed, log, sink);
}

uint64_t PulseStream::serverUnderruns() const {
    return connection_->serverUnderruns();
}

std::string PulseStream::why() const {
    return connection_->why();
}

bool PulseStream::gone() const {
    return connection_->gone();
}

bool PulseStream::unanswered() const {
    return connection_->unanswered();
}

void PulseStream::finish() {
    connection_->finish();
}

}  // namespace skq::devices
