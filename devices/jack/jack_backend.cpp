// The JACK MIDI backend. The device is a JACK client with one MIDI output port. Each message goes
// at the frame its machine time maps to, plus a fixed latency: the machine thread stamps it with
// the JACK time (microseconds) of its machine time and puts it into a lock-free queue; the
// process callback takes the messages whose frames fall into its period and writes each at its
// offset. So their spacing is exact to the frame, however late the machine thread runs (up to
// the latency). The machine thread never waits for the JACK thread, nor the other way round.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/jack/jack_client.h"
#include "devices/jack/jack_settings.h"
#include "records/midi.h"
#include "text/shown_text.h"

namespace skq::devices {

namespace {

constexpr const char* PortName = "midi_out";
// The queue from the machine thread to the process callback, in bytes.
constexpr size_t QueueBytes = 1 << 18;
// The latency beyond one period: room for the machine thread to run late.
constexpr int MarginMs = 5;
// At close, how long the process callback has to take what is still queued, beyond the latency.
constexpr int CloseDrainMs = 250;
constexpr uint16_t ErrorOutputFailed = 1;  // lastError: the server stopped taking messages

// A message in the queue: this, then its bytes.
struct QueuedHead {
    jack_time_t usecs;  // when it is due, on JACK's clock
    uint32_t size;
};

class JackBackend final : public MidiBackend {
  public:
    JackBackend(const JackSettings& settings, std::function<uint64_t()> host_now,
                std::function<uint64_t(uint64_t)> host_at)
        : settings_(settings), hostNow_(std::move(host_now)), hostAt_(std::move(host_at)) {}
    ~JackBackend() override { close(); }

    bool open(std::string& error) override {
        close();
        const std::string server = serverName();
        std::string why;
        client_ = jack::openClient(settings_.product, "SKQ MIDI", settings_.server, why);
        if (!client_) {
            error = "jack: server \"" + server + "\": " + why;
            return false;
        }
        port_ = jack_port_register(client_, PortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        queue_ = jack_ringbuffer_create(QueueBytes);
        if (!port_ || !queue_) {
            error = "jack: server \"" + server + "\": cannot make the MIDI port";
            release();
            return false;
        }
        jack_ringbuffer_mlock(queue_);
        const jack_nframes_t rate = jack_get_sample_rate(client_);
        latency_ = jack_get_buffer_size(client_) + rate * MarginMs / 1000;
        jack_set_process_callback(client_, &JackBackend::processThunk, this);
        jack_set_latency_callback(client_, &JackBackend::latencyThunk, this);
        jack_on_info_shutdown(client_, &JackBackend::shutdownThunk, this);
        // Host time now is JACK time now: the reference of every message's JACK time.
        refCounts_ = hostNow_();
        refUsecs_ = jack_get_time();
        if (jack_activate(client_) != 0) {
            error = "jack: server \"" + server + "\": cannot activate the client";
            release();
            return false;
        }
        portName_ = jack_port_name(port_);
        connectPorts();
        return true;
    }

    void close() override {
        if (!client_) return;
        if (!shutdown_.load()) {
            // Every note off, then a moment for the process callback to take what is queued.
            const uint64_t now = hostNow_();
            for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
                queueAt({uint8_t(midi::ControlChange | ch), midi::CcAllNotesOff, 0}, now);
                queueAt({uint8_t(midi::ControlChange | ch), midi::CcAllSoundOff, 0}, now);
            }
            const jack_nframes_t rate = jack_get_sample_rate(client_);
            const auto end = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(CloseDrainMs + latency_ * 1000 / rate);
            while (jack_ringbuffer_read_space(queue_) > 0 && !shutdown_.load() &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sayShutdown();
        if (dropped_ > 0)
            std::fprintf(stderr,
                         "jack %s: %llu messages dropped: the server's process cycle did not "
                         "take them in time\n",
                         shownText(portName_).c_str(), static_cast<unsigned long long>(dropped_));
        release();
        said_ = false;
        dropped_ = 0;
    }

    void message(std::span<const uint8_t> msg, uint64_t now_counts) override {
        if (!client_) return;
        sayShutdown();
        if (shutdown_.load()) return;
        if (!said_) {
            said_ = true;
            sayWhereSoundGoes("jack: sending MIDI from " + portName_ + connectedText());
        }
        queue(msg, now_counts);
    }

    void timerTick(uint64_t) override { sayShutdown(); }

    void globalReset(uint64_t now_counts) override {
        if (!client_ || shutdown_.load()) return;
        for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
            queue({uint8_t(midi::ControlChange | ch), midi::CcAllSoundOff, 0}, now_counts);
            queue({uint8_t(midi::ControlChange | ch), midi::CcResetControllers, 0}, now_counts);
            queue({uint8_t(midi::ProgramChange | ch), 0}, now_counts);
            queue({uint8_t(midi::PitchBend | ch), 0, 0x40}, now_counts);
        }
    }

    void allNotesOff(uint64_t now_counts) override {
        if (!client_ || shutdown_.load()) return;
        for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
            queue({uint8_t(midi::ControlChange | ch), midi::CcAllNotesOff, 0}, now_counts);
            queue({uint8_t(midi::ControlChange | ch), midi::CcAllSoundOff, 0}, now_counts);
        }
    }

    // Reading the error clears it: a failure is reported once.
    uint16_t lastError() override { return std::exchange(error_, uint16_t(0)); }
    bool outputFailed() const override { return failed_; }
    // Each message waits in the queue for the frame of its host time.
    bool takesTimedMessages() const override { return true; }

  private:
    std::string serverName() const {
        return settings_.server.empty() ? settings_.default_server : settings_.server;
    }

    std::string connectedText() const {
        std::string text;
        for (const std::string& to : connected_) text += (text.empty() ? " to " : ", ") + to;
        return text;
    }

    // Connects the port to each port `connect` names; one that cannot be is said, and the
    // device plays on unconnected to it.
    void connectPorts() {
        connected_.clear();
        for (const std::string& to : settings_.connect) {
            if (const char* why = jack::connectPort(client_, port_, to, JACK_DEFAULT_MIDI_TYPE))
                std::fprintf(stderr,
                             "jack %s: cannot connect to %s: %s; playing unconnected to it\n",
                             shownText(portName_).c_str(), shownText(to).c_str(), why);
            else
                connected_.push_back(to);
        }
    }

    // The host time host_counts on JACK's clock.
    jack_time_t jackTime(uint64_t host_counts) const {
        const int64_t counts = int64_t(host_counts) - int64_t(refCounts_);
        const int64_t usecs = counts * 1000000 / int64_t(CountsPerSecond);
        return jack_time_t(std::max<int64_t>(int64_t(refUsecs_) + usecs, 0));
    }

    // One message of machine time now_counts into the queue, at the host time it stands for
    // (the machine may hand it over ahead of that), whole; when there is no room, counted and
    // dropped.
    void queue(std::span<const uint8_t> msg, uint64_t now_counts) {
        queueAt(msg, hostAt_(now_counts));
    }
    void queueAt(std::span<const uint8_t> msg, uint64_t host_counts) {
        if (msg.empty()) return;
        const QueuedHead head{jackTime(host_counts), uint32_t(msg.size())};
        const size_t need = sizeof head + msg.size();
        if (jack_ringbuffer_write_space(queue_) < need) {
            ++dropped_;
            return;
        }
        // One write: the callback sees the message whole or not at all.
        std::array<char, 512> small;
        std::vector<char> large;
        char* record = small.data();
        if (need > small.size()) {
            large.resize(need);
            record = large.data();
        }
        std::memcpy(record, &head, sizeof head);
        std::memcpy(record + sizeof head, msg.data(), msg.size());
        jack_ringbuffer_write(queue_, record, need);
    }
    void queue(std::initializer_list<uint8_t> msg, uint64_t now_counts) {
        queue(std::span<const uint8_t>(msg.begin(), msg.size()), now_counts);
    }
    void queueAt(std::initializer_list<uint8_t> msg, uint64_t host_counts) {
        queueAt(std::span<const uint8_t>(msg.begin(), msg.size()), host_counts);
    }

    // The JACK thread: the messages due in this period, each at its frame.
    int process(jack_nframes_t nframes) {
        void* buffer = jack_port_get_buffer(port_, nframes);
        jack_midi_clear_buffer(buffer);
        jack_nframes_t cycleFrames = 0;
        jack_time_t cycleUsecs = 0, nextUsecs = 0;
        float periodUsecs = 0;
        if (jack_get_cycle_times(client_, &cycleFrames, &cycleUsecs, &nextUsecs, &periodUsecs) != 0)
            cycleFrames = jack_last_frame_time(client_);
        jack_nframes_t lastOffset = 0;
        QueuedHead head{};
        while (jack_ringbuffer_read_space(queue_) >= sizeof head) {
            jack_ringbuffer_peek(queue_, reinterpret_cast<char*>(&head), sizeof head);
            const jack_nframes_t due = jack_time_to_frames(client_, head.usecs) + latency_;
            const int32_t ahead = int32_t(due - cycleFrames);  // frames wrap around
            if (ahead >= int32_t(nframes)) break;              // a later period's
            const jack_nframes_t offset = std::max(lastOffset, jack_nframes_t(std::max(ahead, 0)));
            jack_midi_data_t* data = jack_midi_event_reserve(buffer, offset, head.size);
            if (!data && lastOffset == 0 && jack_midi_get_event_count(buffer) == 0) {
                // Larger than any period's buffer: it can never go.
                jack_ringbuffer_read_advance(queue_, sizeof head + head.size);
                continue;
            }
            if (!data) break;  // the buffer is full: the next period takes it
            jack_ringbuffer_read_advance(queue_, sizeof head);
            jack_ringbuffer_read(queue_, reinterpret_cast<char*>(data), head.size);
            lastOffset = offset;
        }
        return 0;
    }

    void latency(jack_latency_callback_mode_t mode) {
        // A message comes out of the port `latency_` frames after the machine sent it.
        if (mode != JackCaptureLatency) return;
        jack_latency_range_t range{latency_, latency_};
        jack_port_set_latency_range(port_, JackCaptureLatency, &range);
    }

    // Says once that the server stopped; the device goes on unheard.
    void sayShutdown() {
        if (!shutdown_.load() || shutdownSaid_) return;
        shutdownSaid_ = true;
        failed_ = true;
        error_ = ErrorOutputFailed;
        std::fprintf(stderr, "jack %s: server \"%s\" stopped (%s); the song goes on unheard\n",
                     shownText(portName_).c_str(), shownText(serverName()).c_str(),
                     shownText(shutdownReason_.data()).c_str());
    }

    void release() {
        if (client_) {
            if (!shutdown_.load()) jack_deactivate(client_);
            jack_client_close(client_);
        }
        client_ = nullptr;
        port_ = nullptr;
        if (queue_) jack_ringbuffer_free(queue_);
        queue_ = nullptr;
        shutdown_.store(false);
        shutdownSaid_ = false;
    }

    static int processThunk(jack_nframes_t nframes, void* self) {
        return static_cast<JackBackend*>(self)->process(nframes);
    }
    static void latencyThunk(jack_latency_callback_mode_t mode, void* self) {
        static_cast<JackBackend*>(self)->latency(mode);
    }
    // JACK's thread: the reason kept, the flag raised; the machine thread says it.
    static void shutdownThunk(jack_status_t, const char* reason, void* self) {
        auto* b = static_cast<JackBackend*>(self);
        std::snprintf(b->shutdownReason_.data(), b->shutdownReason_.size(), "%s",
                      reason && *reason ? reason : "no reason given");
        b->shutdown_.store(true);
    }

    JackSettings settings_;
    std::function<uint64_t()> hostNow_;
    std::function<uint64_t(uint64_t)> hostAt_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_ringbuffer_t* queue_ = nullptr;
    std::string portName_;                // CLIENT:midi_out
    std::vector<std::string> connected_;  // the ports connected at open
    jack_nframes_t latency_ = 0;          // frames from a message's time to its frame
    uint64_t refCounts_ = 0;              // host time at refUsecs_
    jack_time_t refUsecs_ = 0;
    std::atomic<bool> shutdown_{false};
    std::array<char, 256> shutdownReason_{};
    bool shutdownSaid_ = false;
    bool said_ = false;
    bool failed_ = false;
    uint16_t error_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace

std::unique_ptr<MidiBackend> JackSettings::make(const DeviceClock& clock,
                                                const JackSettings& settings, std::string& error) {
    if (clock.virtual_clock) {
        error = "jack: a JACK device plays on the real clock only (SKQ_CLOCK=real)";
        return nullptr;
    }
    return std::make_unique<JackBackend>(settings, clock.host_now, clock.host_at);
}

}  // namespace skq::devices
