// Live audio's own PulseAudio stream (also what PipeWire serves): a small buffer in the server,
// and the server's own measure of how long what is written now waits before it plays, which the
// feed needs. The threaded main loop's thread is the audio thread.
#pragma once
#include <cstdint>
#include <memory>

namespace skq::devices {

class LiveFeed;
class LiveLog;

// PulseAudio's stream holds about this much (its target length, the sink's own latency in it),
// and asks for more once this much has played.
constexpr uint64_t PulseBufferMs = 20;
constexpr uint64_t PulseRequestMs = 5;

class PulseStream {
  public:
    PulseStream();
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Connected and playing feed (silence until it has frames), each pull logged in log; or
    // false. Both outlive the stream.
    bool open(uint32_t rate, LiveFeed* feed, LiveLog* log);
    // How often the server found the stream empty (the audio thread wrote too late).
    uint64_t serverUnderruns() const;
    // After the feed has played out: what the server still holds plays before the stream goes.
    void finish();

  private:
    class Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace skq::devices
