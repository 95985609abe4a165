// The MIDI service shared by every MIDI backend: it takes the bytes of msMIDImsg calls as one
// continuous MIDI stream, reassembles whole messages for the backend, keeps active sensing, and
// reads the device's MIDI input (the `input` setting, and the backend's own input).
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/backend.h"
#include "files/unique_fd.h"
#include "machine/pit.h"

namespace skq::driver {

// Reassembles a MIDI byte stream: running status, messages split over several feeds, system
// real-time bytes (F8h-FFh) anywhere (also inside a message, which they do not break), system
// exclusive across feeds (emitted whole, F0 .. F7), undefined bytes and stray data ignored.
class MidiStreamParser {
  public:
    using Emit = std::function<void(std::span<const uint8_t>)>;
    void feed(std::span<const uint8_t> bytes, const Emit& emit);
    void reset();

  private:
    uint8_t running_ = 0;
    std::vector<uint8_t> msg_;
    size_t expected_ = 0;
    bool sysex_ = false;
};

// Active sensing timeout: once an FEh has arrived, a silence of more than 300 ms on the stream
// turns every sounding note off.
constexpr uint64_t ActiveSensingTimeoutCounts = uint64_t(PitInputHz) * 300 / 1000;
// While the device has MIDI input, it is read at least this often (2 ms) of machine time.
constexpr uint64_t InputCheckCounts = uint64_t(PitInputHz) * 2 / 1000;
// Received bytes handed to the program per look at the input: 64 every 2 ms is 32000 a second,
// ten times what a MIDI cable carries, so that a flood of input cannot slow the song. What
// waits beyond InputBacklogBytes is dropped and counted.
constexpr size_t InputBytesPerCheck = 64;
constexpr size_t InputBacklogBytes = 4096;

class MidiService {
  public:
    // input: a file, FIFO or raw MIDI device to read without blocking (empty: none).
    MidiService(std::unique_ptr<devices::MidiBackend> backend, std::string input);
    ~MidiService();

    [[nodiscard]] bool open(std::string& error);
    void close();
    // Before a close that the program did not ask for (the machine's shutdown: an exit with the
    // device open, a fatal error, SIGTERM or SIGHUP): a Note Off for every key still down and
    // the pedals let go where they are held, through the backend as calls of their own, so that
    // no note keeps sounding on the device. Nothing is sent when nothing sounds.
    void silence(uint64_t now_counts);

    void midiMessage(std::span<const uint8_t> bytes, uint64_t now_counts);  // msMIDImsg
    void globalReset(uint64_t now_counts);                                  // msGlobalReset
    void timerTick(uint64_t now_counts);                                    // msTimerTick
    uint16_t lastError();
    std::optional<int32_t> deviceCheck(uint16_t code, uint32_t value);

    // Time-driven work (the active sensing timeout) due by now.
    void poll(uint64_t now_counts);
    // When poll next has something to do, or the input should be read again, if ever.
    std::optional<uint64_t> nextEventCounts() const;
    // Received MIDI bytes, without blocking, at most InputBytesPerCheck of them, and the fd
    // whose readability announces more. A FIFO or a device is read on, what does not fit the
    // backlog dropped; a plain file is read as fast as it is taken.
    std::vector<uint8_t> receive();
    // The received bytes dropped since the open, and said on standard error at the close.
    uint64_t droppedBytes() const { return droppedBytes_; }
    int inputFd() const;
    // The fd that wakes the idle machine for input: none while received bytes wait to be taken,
    // as the next look comes within InputCheckCounts anyway (an input that is always ready,
    // such as /dev/zero, would wake it at once, over and over).
    int wakeFd() const { return backlog_.empty() ? inputFd() : -1; }

    devices::MidiBackend& backend() { return *backend_; }

  private:
    void closeInput();
    // What a message the device was sent leaves sounding.
    void track(std::span<const uint8_t> msg);
    void forgetSounding();

    std::unique_ptr<devices::MidiBackend> backend_;
    std::string inputPath_;
    files::UniqueFd inputFd_;
    files::UniqueFd fifoHold_;  // our own write end of an input FIFO
    files::UniqueFd pollFd_;    // epoll over the input and the backend's input, when both exist
    bool opened_ = false;
    // Input is looked at by poll time: the next look, and what the last receive found.
    uint64_t nextInputCheck_ = 0;
    bool received_ = false;
    bool inputIsFile_ = false;
    std::vector<uint8_t> backlog_;  // received, not yet handed on
    uint64_t droppedBytes_ = 0;
    MidiStreamParser parser_;
    bool sensing_ = false;
    uint64_t lastByte_ = 0;
    // Keys down and pedals held (sustain, sostenuto) on each channel.
    std::array<std::bitset<128>, devices::MidiChannels> keysDown_;
    std::array<std::bitset<2>, devices::MidiChannels> pedalsDown_;
};

}  // namespace skq::driver
