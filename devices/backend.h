// What a MIDI device's backend gets from the driver's MIDI service. The service reassembles the
// bytes of msMIDImsg calls into whole messages (running status, messages split over calls,
// real-time bytes anywhere, system exclusive across calls) and hands those on.
#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skq::devices {

// Channels of a MIDI stream, numbered from 0.
constexpr int MidiChannels = 16;
// Bytes taken from one input source per receive call.
constexpr size_t ReceiveChunkBytes = 4096;

// Device times are counts of the PC timer's input clock since the machine started.
constexpr uint32_t CountsPerSecond = 1193180;

// The clock a device runs on, as the driver gives it. On the virtual clock the machine runs as
// fast as it can and its time is the only time; on the real clock it keeps step with the host,
// whose time host_now gives (in counts since the machine started). host_at maps a machine time to
// the host time it stands for, in the same counts: where a message handed over ahead of its time
// (the machine may run ahead of the host) is due. The mapping moves only forward, when the
// machine forgives a lag, so the host times of later messages never come before earlier ones.
struct DeviceClock {
    bool virtual_clock = true;
    std::function<uint64_t()> host_now;
    std::function<uint64_t(uint64_t)> host_at;
};

// A patch block of msPreLoadPatch as the driver hands it on: its bytes read from the program's
// memory, at most MaxPatchBlockBytes of them.
constexpr uint32_t MaxPatchBlockBytes = 0xFFFF;
struct PatchBlock {
    bool null = true;                // the program's far pointer was null
    uint32_t length = 0;             // the length the program gave
    std::span<const uint8_t> bytes;  // the first min(length, MaxPatchBlockBytes) bytes
    // A null block of length 0 asks for the size of the next block.
    bool sizeQuestion() const { return null && length == 0; }
};
// What the backend answers to msPreLoadPatch.
struct PatchAnswer {
    uint16_t value = 0;  // what the entry returns
    // The backend keeps the block: the driver gives it back to the program through
    // msApplFreeCB after the device's next timer tick (the backend has copied what it needs).
    bool keep = false;
};
// The patch slots as mspatches shows them: melodic program n at n, the percussion sound of key
// k at 128 + k.
using PatchSlots = std::bitset<256>;

// Says on standard error where a device's sound goes, when it starts going: a line already said
// in this process is not said again, however often the device opens. The names in it (files,
// ports) show their control bytes escaped.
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
    // Whether the backend takes messages with their machine times ahead of the host time they
    // stand for (it renders or stamps by them, or delivers each at its host time): the machine
    // then may run ahead of the host while this device is open.
    virtual bool takesTimedMessages() const { return false; }
    // Whether output could not be delivered (said once on standard error by the backend); the
    // program then ends with 1 where it would have ended with 0.
    virtual bool outputFailed() const { return false; }
    // A device check answered by the backend itself; nothing to let the configured value stand.
    virtual std::optional<int32_t> deviceCheck(uint16_t code, uint32_t value) {
        (void)code, (void)value;
        return std::nullopt;
    }
    // msPreLoadPatch: patch 0 to 127 of channel (the percussion sounds on channel 9). The
    // answer to a size question is the size; to a block, non-zero when the backend keeps it.
    virtual PatchAnswer preLoadPatch(int channel, int patch, const PatchBlock& block,
                                     uint64_t now_counts) {
        (void)channel, (void)patch, (void)block, (void)now_counts;
        return {};
    }
    // The patches the backend holds, which the driver shows in the table's mspatches after each
    // preload and unload; null for a backend that takes no patches.
    virtual const PatchSlots* loadedPatches() const { return nullptr; }
    // msUnloadPatch: the library gave the patch up.
    virtual uint16_t unloadPatch(int channel, int patch) {
        (void)channel, (void)patch;
        return 0;
    }
    // MIDI input: bytes that have arrived, read without blocking; the fd that wakes idle.
    virtual std::vector<uint8_t> receive() { return {}; }
    virtual int inputFd() const { return -1; }
};

}  // namespace skq::devices
