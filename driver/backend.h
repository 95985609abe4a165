// What a MIDI device's backend gets from the driver's MIDI service. The service reassembles the
// bytes of msMIDImsg calls into whole messages (running status, messages split over calls,
// real-time bytes anywhere, system exclusive across calls) and hands those on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/far_ptr.h"

namespace skq::driver {

// Channels of a MIDI stream, numbered from 0.
constexpr int MidiChannels = 16;
// Bytes taken from one input source per receive call.
constexpr size_t ReceiveChunkBytes = 4096;

// Says on standard error where a device's sound goes, when it starts going: a line already said
// in this process is not said again, however often the device opens.
void sayWhereSoundGoes(const std::string& line);

class MidiBackend {
  public:
    virtual ~MidiBackend() = default;

    // Start the device's output; false with a one-line reason in error when it cannot.
    [[nodiscard]] virtual bool open(std::string& error) = 0;
    // Finish the output (render the tail, close files). Called at close and at shutdown.
    virtual void close() = 0;

    // The bytes of one msMIDImsg call as they came, at machine time now_counts (or of one
    // message that the service sends of its own at the shutdown, to let sounding notes go).
    virtual void rawCall(std::span<const uint8_t> bytes, uint64_t now_counts) {
        (void)bytes, (void)now_counts;
    }
    // One whole message: status first; a system exclusive from F0 to F7; a real-time byte alone.
    virtual void message(std::span<const uint8_t> msg, uint64_t now_counts) = 0;
    // Periodic work at the device's timer rate (interrupt time).
    virtual void timerTick(uint64_t now_counts) { (void)now_counts; }
    // All sound off, controllers reset, program 0 and centred pitch bend on every channel.
    virtual void globalReset(uint64_t now_counts) { (void)now_counts; }
    // Every sounding note off (active sensing timed out).
    virtual void allNotesOff(uint64_t now_counts) { (void)now_counts; }
    virtual uint16_t lastError() { return 0; }
    // A device check answered by the backend itself; nothing to let the configured value stand.
    virtual std::optional<int32_t> deviceCheck(uint16_t code, uint32_t value) {
        (void)code, (void)value;
        return std::nullopt;
    }
    // The services table the device was opened with, and the device's handle: a backend that
    // takes patches keeps mspatches there and calls its msApplFreeCB.
    virtual void servicesTable(FarPtr table, uint16_t handle) { (void)table, (void)handle; }
    // msPreLoadPatch: patch 0 to 127 of channel (the percussion sounds on channel 9); a null
    // block with length 0 asks for the size of the next block. The answer as the entry returns
    // it: the size, or for a block non-zero when the backend keeps it (and gives it back
    // through msApplFreeCB later).
    virtual uint16_t preLoadPatch(int channel, int patch, FarPtr block, uint32_t length,
                                  uint64_t now_counts) {
        (void)channel, (void)patch, (void)block, (void)length, (void)now_counts;
        return 0;
    }
    // msUnloadPatch: the library gave the patch up.
    virtual uint16_t unloadPatch(int channel, int patch) {
        (void)channel, (void)patch;
        return 0;
    }
    // MIDI input: bytes that have arrived, read without blocking; the fd that wakes idle.
    virtual std::vector<uint8_t> receive() { return {}; }
    virtual int inputFd() const { return -1; }
};

// Output that a backend could not deliver (a capture log or an audio file that could not be
// written), which it has said once on standard error. The programs then end with exit code 1
// where they would have ended with 0. Kept per machine.
void noteOutputFailure();
bool outputFailed();

}  // namespace skq::driver
