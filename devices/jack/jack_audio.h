// Live audio as a JACK client: two audio output ports, at the server's sample rate, that the
// process callback fills from the live feed. The client opens with the device (the renderer
// needs the server's rate before its engine is made); the ports come when the first audio does.
#pragma once
#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace skq::devices {

class LiveFeed;
class LiveLog;

class JackAudio {
  public:
    JackAudio() = default;
    ~JackAudio() { close(); }
    JackAudio(const JackAudio&) = delete;
    JackAudio& operator=(const JackAudio&) = delete;

    // A client named from product on server (empty: JACK's default; shown_server names it in
    // lines), with no ports yet; or false with error set. who begins the lines ("synth").
    bool open(const std::string& product, const std::string& server,
              const std::string& shown_server, const std::string& who, std::string& error);
    // The server's sample rate, once open.
    uint32_t rate() const { return rate_; }
    // Makes the two ports and starts the client, playing silence until play(); each port that
    // connect names is connected (see connectTo). False with error set when it cannot start.
    bool start(const std::vector<std::string>& connect, std::string& error);
    // How long a frame handed to the process callback now waits before it plays, at most:
    // the rest of the period, the next period, and the ports' playback latency.
    int64_t downstreamNs() const;
    // The process callback plays feed from now, each pull logged in log; both outlive the
    // client (or close() comes first).
    void play(LiveFeed* feed, LiveLog* log);
    // After the feed has played out: what the server still holds plays, then the client goes.
    void finish();
    void close();

    // The server stopped or threw the client out: nothing plays the feed any more.
    bool gone() const { return gone_.load(std::memory_order_acquire); }
    // Why gone() ("the JACK server "default" stopped (REASON)").
    std::string why() const;
    // The ports, and what they were connected to, for the line that says where the audio goes.
    std::string where() const;

  private:
    // Each entry of connect: a port ("system:playback_1"), taken for left and right in turn,
    // or a client ("system"), whose first two audio inputs take left and right. One that
    // cannot be connected is said on standard error, and the port plays on without it.
    void connectTo(const std::vector<std::string>& connect);
    void connectOne(int channel, const std::string& to);
    int process(jack_nframes_t nframes);
    void latency(jack_latency_callback_mode_t mode);

    static int processThunk(jack_nframes_t nframes, void* self);
    static void latencyThunk(jack_latency_callback_mode_t mode, void* self);
    static void shutdownThunk(jack_status_t, const char* reason, void* self);

    std::string who_;
    std::string server_;
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    uint32_t rate_ = 0;
    bool active_ = false;
    std::vector<std::string> connected_;
    std::atomic<LiveFeed*> feed_{nullptr};
    std::atomic<LiveLog*> log_{nullptr};
    std::atomic<jack_nframes_t> playbackFrames_{0};  // the ports' playback latency, at most
    std::vector<float> scratch_;  // interleaved, allocated before the client starts
    std::atomic<bool> gone_{false};
    char reason_[256] = {};
};

}  // namespace skq::devices
