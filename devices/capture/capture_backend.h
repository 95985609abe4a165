// The capture backend: records what a MIDI device is sent. `capture` is a text log with one
// line per msMIDImsg call ("0.125000\t90 3c 40"), and per Note Off or pedal release that the
// shutdown sends for notes still sounding, each line on disk when the call returns;
// `smf` is a format-0 Standard MIDI File of the reassembled messages (1 tick = 1 ms), written
// as they come to a temporary file beside it, which replaces the file at close. The log starts
// afresh once the device is used (a MIDI message or a reset), the MIDI file at the first message
// it records, so that a look at the device (devrank's report) leaves the files of an earlier run
// alone and a run that sends nothing (a song refused after the reset) leaves no empty file.
// Times are what the device sees: on the real clock, host time since the device's open, so the
// log shows when messages really came: the host time a message's machine time stands for (the
// machine may hand it over ahead of that), or the host time of its hand-over when that is later
// (a machine the host ran late); on the virtual clock, machine time.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "devices/backend.h"
#include "devices/capture/capture_settings.h"
#include "files/replace_file.h"
#include "files/unique_fd.h"

namespace skq::devices {

// One log line (with its newline) for the bytes of a call at time now_counts.
std::string captureLine(std::span<const uint8_t> bytes, uint64_t now_counts);

// A message and its time, as the MIDI file records it.
struct CapturedMessage {
    uint64_t time_counts;
    std::vector<uint8_t> bytes;
};
// Format 0, division 500 with tempo 500000 (1 tick = 1 ms from time 0), real-time
// bytes left out, system exclusive as F0 events with their length, other system messages as
// F7 escapes.
std::vector<uint8_t> buildMidiFile(const std::vector<CapturedMessage>& messages);

class CaptureBackend : public MidiBackend {
  public:
    // clock: on the real clock, stamps are host times; otherwise machine time.
    explicit CaptureBackend(CaptureSettings settings, DeviceClock clock = {})
        : settings_(std::move(settings)), clock_(std::move(clock)) {}
    ~CaptureBackend() override;

    [[nodiscard]] bool open(std::string& error) override;
    void close() override;
    void rawCall(std::span<const uint8_t> bytes, uint64_t now_counts) override;
    void message(std::span<const uint8_t> msg, uint64_t now_counts) override;
    void globalReset(uint64_t now_counts) override;
    // Reading the error clears it: a failure is reported once.
    uint16_t lastError() override;
    bool outputFailed() const override { return failed_; }
    // It stamps each message by the machine time it came with.
    bool takesTimedMessages() const override { return true; }

  private:
    void markUsed();
    void startMidiFile();
    void flushTrack();
    void failMidiFile(const std::string& why);
    void sayRecording();  // names the files, once the device is first used
    // A file that could not be written: one line on standard error, the error for the driver.
    void failOutput(const std::string& line);
    bool hostClock() const { return !clock_.virtual_clock && clock_.host_now && clock_.host_at; }
    uint64_t stamp(uint64_t now_counts) const {
        if (!hostClock()) return now_counts;
        return std::max(clock_.host_at(now_counts), clock_.host_now()) - openedAt_;
    }

    CaptureSettings settings_;
    DeviceClock clock_;
    uint64_t openedAt_ = 0;
    files::UniqueFd logFd_;
    uint16_t error_ = 0;
    bool failed_ = false;  // an output failure was said on standard error
    bool open_ = false;
    bool called_ = false;      // the device was used: the log was emptied
    bool smfStarted_ = false;  // a message came: the MIDI file was begun
    // The MIDI file as it is written: its track so far, what of it still waits in memory, and
    // the tick of its last event.
    files::FileReplacement smf_;
    uint64_t trackBytes_ = 0;
    std::vector<uint8_t> pending_;
    uint64_t lastTick_ = 0;
};

}  // namespace skq::devices
