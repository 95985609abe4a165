// A scriptable MIDI device for tests: a MIDIServices table in machine memory whose entries are
// far routines bound in the driver's segment. msPreLoadPatch answers size questions (null
// address, length 0) from a programmed sequence and keeps or gives back blocks as told; held
// blocks are returned through the table's msApplFreeCB when told, also from msTimerTick, which
// the timer multiplexer calls at interrupt time once the entry is registered with it. Every call
// is recorded with its arguments and the bytes it was given.
//
//   ScriptMidiDevice dev;                 // handle 1, tag "MIDS"
//   dev.answerSizes({16});                // every size question: 16 bytes
//   dev.answerBlocks({1});                // keep every block
//   dev.releaseOnTick(true);              // the next tick gives the held blocks back
//   TALMOLoadPatchBank(1, dev.table(), name);
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "guest/talmo/talmo.h"

namespace skq::test {

// The device's entries, by the offset of their far pointer in MIDIServices.
enum class DeviceEntry : uint16_t {
    DeviceCheck = offsetof(MIDIServices, msDeviceCheck),
    GlobalReset = offsetof(MIDIServices, msGlobalReset),
    MIDImsg = offsetof(MIDIServices, msMIDImsg),
    PollMIDI = offsetof(MIDIServices, msPollMIDI),
    PreLoadPatch = offsetof(MIDIServices, msPreLoadPatch),
    UnloadPatch = offsetof(MIDIServices, msUnloadPatch),
    TimerTick = offsetof(MIDIServices, msTimerTick),
    GetLastError = offsetof(MIDIServices, msGetLastError),
};

struct DeviceCall {
    DeviceEntry entry;
    std::vector<uint32_t> args;  // in declared order; far pointers as segment:offset dwords
    std::vector<uint8_t> bytes;  // the bytes at the address of a block or of a MIDI message
    bool interrupts = true;      // whether interrupts were enabled while it ran
    uint16_t answer = 0;

    // PreLoadPatch and UnloadPatch: (channel, patch, ...).
    int16_t channel() const { return int16_t(args.at(0)); }
    int16_t patch() const { return int16_t(args.at(1)); }
    // PreLoadPatch: (.., address, length).
    FarPtr address() const { return FarPtr::fromDword(args.at(2)); }
    uint32_t length() const { return args.at(3); }
    bool sizeQuestion() const { return address().isNull() && length() == 0; }
};

class ScriptMidiDevice {
  public:
    // The table goes into a DOS block of the current machine. Destroy the device before the
    // machine is replaced: the destructor unbinds its routines and gives the block back.
    explicit ScriptMidiDevice(int16_t handle = 1, const std::string& tag = "MIDS");
    ~ScriptMidiDevice();
    ScriptMidiDevice(const ScriptMidiDevice&) = delete;
    ScriptMidiDevice& operator=(const ScriptMidiDevice&) = delete;

    int16_t handle() const { return handle_; }
    FarPtr table() const { return table_; }
    MIDIServices services() const { return load<MIDIServices>(table_); }

    // Answers to size questions, one after the other; the last one repeats (none: 0).
    void answerSizes(std::vector<uint16_t> sizes);
    // Answers to blocks, one after the other; the last one repeats (none: 0). Non-zero keeps
    // the block until it is given back through msApplFreeCB.
    void answerBlocks(std::vector<uint16_t> answers);
    void answerUnload(uint16_t answer) { unloadAnswer_ = answer; }

    // Blocks kept and not given back yet, by the address they were handed over at.
    const std::vector<FarPtr>& held() const { return held_; }
    // Give every held block back through msApplFreeCB now.
    void releaseHeld();
    // Give the held blocks back from the next msTimerTick.
    void releaseOnTick(bool on) { releaseOnTick_ = on; }
    // When a block arrives, first give back the ones held before it (during the preload).
    void releaseOnNextBlock(bool on) { releaseOnBlock_ = on; }

    const std::vector<DeviceCall>& calls() const { return calls_; }
    std::vector<DeviceCall> calls(DeviceEntry entry) const;
    // The blocks handed over (PreLoadPatch calls with an address), in order.
    std::vector<DeviceCall> blocks() const;
    // Their bytes, one after the other.
    std::vector<uint8_t> bytesReceived() const;
    void clearCalls() { calls_.clear(); }

  private:
    uint32_t preLoadPatch(DeviceCall& call);
    void freeCallback(FarPtr block, uint16_t patch);

    int16_t handle_;
    uint64_t machine_;  // serial of the machine the table and routines live in
    FarPtr table_;
    std::vector<FarPtr> bound_;
    std::vector<uint16_t> sizes_;
    size_t nextSize_ = 0;
    std::vector<uint16_t> blockAnswers_;
    size_t nextBlock_ = 0;
    uint16_t unloadAnswer_ = 0;
    std::vector<FarPtr> held_;
    std::vector<uint16_t> heldPatch_;
    bool releaseOnTick_ = false;
    bool releaseOnBlock_ = false;
    std::vector<DeviceCall> calls_;
};

}  // namespace skq::test
