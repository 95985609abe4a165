// Live audio's own PulseAudio stream (also what PipeWire serves): a small buffer in the server,
// and the server's own measure of how long what is written now waits before it plays, which the
// feed needs. The threaded main loop's thread is the audio thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace skq::devices {

class LiveFeed;
class LiveLog;

// PulseAudio's stream holds about this much (its target length, the sink's own latency in it),
// and asks for more once this much has played.
constexpr uint64_t PulseBufferMs = 20;
constexpr uint64_t PulseRequestMs = 5;
// A server that accepts the connection and then says nothing is given up after this long.
constexpr uint64_t PulseConnectTimeoutMs = 5000;

class PulseStream {
  public:
    PulseStream();
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Connected and playing feed (silence until it has frames), each pull logged in log; or
    // false, with why() set unless there was simply no server to connect to. Both outlive the
    // stream. sink: the sink PULSE_SINK names (libpulse plays to it), for why() when it is
    // missing; empty: the server's own choice.
    bool open(uint32_t rate, LiveFeed* feed, LiveLog* log, const std::string& sink);
    // Why the open failed ("the sound server at X did not answer within 5 s", "the sound server
    // has no sink \"x\""), or why the stream stopped once gone() is true; empty when no server
    // ran.
    std::string why() const;
    // The server or the stream failed after the open (the server went away): nothing plays the
    // feed any more.
    bool gone() const;
    // The open gave up on a server that did not answer: ALSA's and SDL's PulseAudio plugins
    // would wait 30 s for it too.
    bool unanswered() const;
    // How often the server found the stream empty (the audio thread wrote too late).
    uint64_t serverUnderruns() const;
    // After the feed has played out: what the server still holds plays before the stream goes.
    void finish();

  private:
    class Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace skq::devices
