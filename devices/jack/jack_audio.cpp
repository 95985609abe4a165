/*
 * Plays a live feed through a JACK client, with control on the caller's thread and the audio
 * pulled on JACK's own. The order is open, start, play, then finish or close; between start and
 * play the callback puts out silence. Each period, process pulls interleaved frames from the feed
 * and splits them over the two ports, telling the feed how far ahead of the speaker they are. The
 * threads share the feed and log pointers, the playback latency and the shutdown flag as atomics.
 */
#include "devices/jack/jack_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "devices/audio/audio_thread.h"
#include "devices/audio/live_feed.h"
#include "devices/audio/live_log.h"
#include "devices/jack/jack_client.h"
#include "text/shown_text.h"

namespace skq::devices {

namespace {

constexpr const char* PortNames[2] = {"out_left", "out_right"};
// The process callback takes the feed this many frames at a time.
constexpr size_t ScratchFrames = 1024;

// name with the characters that a regular expression gives a meaning escaped.
std::string literal(const std::string& name) {
    // jack_get_ports takes its name pattern as a regular expression, so a client named "synth (2)"
    // is searched for as "synth \(2\)".
    std::string out;
    for (char c : name) {
        if (std::strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

bool JackAudio::open(const std::string& product, const std::string& server,
                     const std::string& shown_server, const std::string& who, std::string& error) {
    close();
    who_ = who;
    server_ = shown_server;
    std::string why;
    client_ = jack::openClient(product, "SKQ Audio", server, why);
    if (!client_) {
        error = who + ": JACK server \"" + shown_server + "\": " + why;
        return false;
    }
    rate_ = jack_get_sample_rate(client_);
    // An earlier client may have been shut down by its server; its flag and reason must not carry
    // over to this one.
    gone_.store(false);
    reason_[0] = '\0';
    return true;
}

bool JackAudio::start(const std::vector<std::string>& connect, std::string& error) {
    if (!client_) return false;
    for (int c = 0; c < 2; ++c) {
        ports_[c] =
            jack_port_register(client_, PortNames[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!ports_[c]) {
            error = who_ + ": JACK server \"" + server_ + "\": cannot make the audio ports";
            return false;
        }
    }
    // Allocated here because the process callback runs in real time and must not allocate. JACK
    // also wants the callbacks set before the client is activated.
    scratch_.assign(2 * ScratchFrames, 0.0f);
    jack_set_process_callback(client_, &JackAudio::processThunk, this);
    jack_set_latency_callback(client_, &JackAudio::latencyThunk, this);
    jack_on_info_shutdown(client_, &JackAudio::shutdownThunk, this);
    if (jack_activate(client_) != 0) {
        error = who_ + ": JACK server \"" + server_ + "\": cannot activate the client";
        return false;
    }
    // Set before connecting, which JACK allows only on an active client.
    active_ = true;
    connectTo(connect);
    return true;
}

void JackAudio::connectTo(const std::vector<std::string>& connect) {
    connected_.clear();
    // Only entries with a colon advance this, connected or not: for "a:in", "system", "b:in", a:in
    // gets left, system both channels, and b:in right.
    int next = 0;  // the channel the next port named takes
    for (const std::string& to : connect) {
        if (to.find(':') != std::string::npos) {
            connectOne(next, to);
            next ^= 1;
            continue;
        }
        // The caret and the colon pin the whole client name, so "system" does not also match
        // "system2:" or "my system:".
        const char** inputs = jack_get_ports(client_, ("^" + literal(to) + ":").c_str(),
                                             JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        if (!inputs || !inputs[0]) {
            std::fprintf(stderr,
                         "%s: cannot connect to %s: no client with audio inputs; playing "
                         "unconnected to it\n",
                         who_.c_str(), shownText(to).c_str());
        } else {
            // A client of one input takes both channels.
            connectOne(0, inputs[0]);
            // The list ends in a null pointer, so with one input inputs[1] is null and that input
            // is used again.
            connectOne(1, inputs[1] ? inputs[1] : inputs[0]);
        }
        if (inputs) jack_free(inputs);
    }
}

void JackAudio::connectOne(int channel, const std::string& to) {
    if (const char* why = jack::connectPort(client_, ports_[channel], to, JACK_DEFAULT_AUDIO_TYPE))
        std::fprintf(stderr, "%s: cannot connect %s to %s: %s; playing unconnected to it\n",
                     who_.c_str(), shownText(jack_port_name(ports_[channel])).c_str(),
                     shownText(to).c_str(), why);
    else
        connected_.push_back(to);
}

int64_t JackAudio::downstreamNs() const {
    if (!client_ || rate_ == 0) return 0;
    // With a buffer of 1024 frames and 1024 of playback latency at 48000 Hz, this is 3072 frames,
    // or 64 ms.
    const int64_t frames = 2 * int64_t(jack_get_buffer_size(client_)) + playbackFrames_.load();
    return frames * 1'000'000'000 / rate_;
}

void JackAudio::play(LiveFeed* feed, LiveLog* log) {
    // The log goes first: a callback that sees the new feed through its acquire load then sees
    // this log too.
    log_.store(log, std::memory_order_release);
    feed_.store(feed, std::memory_order_release);
}

void JackAudio::finish() {
    if (active_ && !gone()) std::this_thread::sleep_for(std::chrono::nanoseconds(downstreamNs()));
    close();
}

void JackAudio::close() {
    if (client_) {
        // Deactivating stops the callbacks before the feed pointers are cleared below. After a
        // shutdown that step is skipped, but the client must still be closed to free it. A second
        // close finds no client and does no harm.
        if (active_ && !gone()) jack_deactivate(client_);
        jack_client_close(client_);
    }
    client_ = nullptr;
    ports_[0] = ports_[1] = nullptr;
    active_ = false;
    feed_.store(nullptr);
    log_.store(nullptr);
}

std::string JackAudio::why() const {
    return "the JACK server \"" + shownText(server_) + "\" stopped (" +
           shownText(reason_[0] ? reason_ : "no reason given") + ")";
}

std::string JackAudio::where() const {
    std::string text = "jack " + std::string(client_ ? jack_get_client_name(client_) : "");
    for (size_t i = 0; i < connected_.size(); ++i) text += (i == 0 ? " to " : ", ") + connected_[i];
    return text;
}

// JACK's thread: the period's frames from the feed, each channel into its port.
int JackAudio::process(jack_nframes_t nframes) {
    float* out[2] = {static_cast<float*>(jack_port_get_buffer(ports_[0], nframes)),
                     static_cast<float*>(jack_port_get_buffer(ports_[1], nframes))};
    LiveFeed* feed = feed_.load(std::memory_order_acquire);
    // JACK does not clear output buffers, so silence has to be written.
    if (!feed) {
        std::fill(out[0], out[0] + nframes, 0.0f);
        std::fill(out[1], out[1] + nframes, 0.0f);
        return 0;
    }
    LiveLog* log = log_.load(std::memory_order_acquire);
    // This period plays its playback latency after the cycle began, which was a moment ago.
    jack_nframes_t cycleFrames = 0;
    jack_time_t cycleUsecs = 0, nextUsecs = 0;
    float periodUsecs = 0;
    int64_t sinceCycleNs = 0;
    // If the cycle times cannot be had, the delay stays 0 and the period counts as just begun.
    if (jack_get_cycle_times(client_, &cycleFrames, &cycleUsecs, &nextUsecs, &periodUsecs) == 0)
        sinceCycleNs = std::max<int64_t>(0, int64_t(jack_get_time() - cycleUsecs) * 1000);
    const int64_t latencyNs = int64_t(playbackFrames_.load()) * 1'000'000'000 / rate_;
    for (size_t done = 0; done < nframes;) {
        const size_t n = std::min<size_t>(nframes - done, ScratchFrames);
        const int64_t now = monotonicNs();
        // At 48000 Hz with 2048 frames of latency (42.7 ms), 1 ms into the cycle, the first 1024
        // frames are 41.7 ms from playing and the next 1024 are 63 ms, as they follow 21.3 ms
        // later.
        const int64_t downstream =
            std::max<int64_t>(0, latencyNs - sinceCycleNs + int64_t(done) * 1'000'000'000 / rate_);
        feed->playOut(scratch_.data(), n, now, downstream);
        if (log) log->played(*feed, now, downstream);
        for (size_t i = 0; i < n; ++i) {
            out[0][done + i] = scratch_[2 * i];
            out[1][done + i] = scratch_[2 * i + 1];
        }
        done += n;
    }
    return 0;
}

void JackAudio::latency(jack_latency_callback_mode_t mode) {
    if (mode != JackPlaybackLatency) return;
    jack_nframes_t most = 0;
    for (jack_port_t* port : ports_) {
        if (!port) continue;
        jack_latency_range_t range{};
        jack_port_get_latency_range(port, JackPlaybackLatency, &range);
        // The longer path of the two ports counts, so the figure is an upper bound for both.
        most = std::max(most, range.max);
    }
    playbackFrames_.store(most);
}

int JackAudio::processThunk(jack_nframes_t nframes, void* self) {
    return static_cast<JackAudio*>(self)->process(nframes);
}
void JackAudio::latencyThunk(jack_latency_callback_mode_t mode, void* self) {
    static_cast<JackAudio*>(self)->latency(mode);
}
// JACK's thread: the reason kept, the flag raised; the machine thread says it.
void JackAudio::shutdownThunk(jack_status_t, const char* reason, void* self) {
    auto* a = static_cast<JackAudio*>(self);
    std::snprintf(a->reason_, sizeof a->reason_, "%s", reason && *reason ? reason : "");
    // Stored after the reason with release order, so a thread that sees gone() true can read the
    // finished text.
    a->gone_.store(true, std::memory_order_release);
}

}  // namespace skq::devices
