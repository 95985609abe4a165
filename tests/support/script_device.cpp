/*
 * Builds a services table in DOS memory and points its entries at host lambdas, so that guest code
 * calling through the table lands in this object. Each call pops its arguments, is dispatched by
 * entry, and is then appended to the log that the query methods filter. Blocks answered with
 * non-zero wait in two parallel lists until a release sends them through the callback found in the
 * table.
 */
#include "support/script_device.h"

#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>

#include "machine/layout.h"
#include "records/services.h"

namespace skq::test {

namespace {

// The next answer of a sequence whose last answer repeats.
uint16_t nextOf(const std::vector<uint16_t>& answers, size_t& next) {
    // The index may run past the end; min pins it to the last element. With {16, 8} the answers
    // are 16, 8, 8 and so on.
    if (answers.empty()) return 0;
    const uint16_t a = answers[std::min(next, answers.size() - 1)];
    ++next;
    return a;
}

}  // namespace

ScriptMidiDevice::ScriptMidiDevice(int16_t handle, const std::string& tag)
    : handle_(handle), machine_(machine().serial()) {
    if (tag.size() != 4) throw std::invalid_argument("a services table tag has four characters");
    // Rounds up to whole 16-byte paragraphs, as DOS allocates them: 33 bytes would take (33 + 15)
    // / 16 = 3.
    constexpr uint16_t paragraphs = (sizeof(MIDIServices) + 15) / 16;
    const auto seg = machine().dos().allocate(paragraphs);
    if (!seg) throw std::runtime_error("no DOS memory for the services table");
    table_ = FarPtr(*seg, 0);

    MIDIServices ms{};
    std::memcpy(ms.msname, tag.data(), 4);
    ms.mslength = sizeof(MIDIServices);
    store(table_, ms);
    for (const ServicesEntry& entry : std::span(MidiEntries).first(driverEntries(MidiEntries))) {
        // The routine captures this, so the object has to stay at its address while bound; the
        // bound addresses are kept for the destructor.
        const FarPtr at = machine().bind(
            layout::DriverSegment, "script " + std::string(entry.name),
            [this, &entry](CallFrame& frame) -> uint32_t {
                DeviceCall call{
                    DeviceEntry(entry.offset), {}, {}, machine().interruptsEnabled(), 0};
                // Arguments must be taken in declared order, because each read moves on through
                // the call frame; 'w' marks a 16-bit one, and other codes are read as 32 bits.
                for (char size : entry.args)
                    call.args.push_back(size == 'w' ? frame.word() : frame.dword());
                uint32_t result = 0;
                switch (call.entry) {
                    case DeviceEntry::PreLoadPatch:
                        result = preLoadPatch(call);
                        break;
                    case DeviceEntry::UnloadPatch:
                        result = unloadAnswer_;
                        break;
                    case DeviceEntry::MIDImsg:
                        call.bytes = machine().memory().bytes(FarPtr::fromDword(call.args[0]),
                                                              call.args[1] & 0xFFFF);
                        break;
                    case DeviceEntry::TimerTick:
                        if (releaseOnTick_) releaseHeld();
                        break;
                    default:
                        break;
                }
                // Logged after the entry has done its work, so calls that arrive during a release
                // callback appear before the call that triggered it.
                call.answer = uint16_t(result);
                calls_.push_back(std::move(call));
                return result;
            });
        machine().memory().writeFar(table_ + int32_t(entry.offset), at);
        bound_.push_back(at);
    }
}

ScriptMidiDevice::~ScriptMidiDevice() {
    // After the machine was replaced there is nothing of ours left to take back.
    if (machine_ != machine().serial()) return;
    for (FarPtr at : bound_) machine().unbind(at);
    (void)machine().dos().release(table_.seg);
}

void ScriptMidiDevice::answerSizes(std::vector<uint16_t> sizes) {
    sizes_ = std::move(sizes);
    nextSize_ = 0;
}

void ScriptMidiDevice::answerBlocks(std::vector<uint16_t> answers) {
    blockAnswers_ = std::move(answers);
    nextBlock_ = 0;
}

uint32_t ScriptMidiDevice::preLoadPatch(DeviceCall& call) {
    if (call.sizeQuestion()) return nextOf(sizes_, nextSize_);
    call.bytes = machine().memory().bytes(call.address(), call.length());
    // Runs before the new block joins the held list, so only earlier blocks go back and this one's
    // answer is still open.
    if (releaseOnBlock_) releaseHeld();
    const uint16_t keep = nextOf(blockAnswers_, nextBlock_);
    if (keep != 0) {
        held_.push_back(call.address());
        heldPatch_.push_back(uint16_t(call.patch()));
    }
    return keep;
}

void ScriptMidiDevice::freeCallback(FarPtr block, uint16_t patch) {
    // Read from the table at each use, so a callback stored there after construction is found. If
    // it is null, the block has already left the held list and no call is made.
    const FarPtr cb = services().msApplFreeCB;
    if (cb.isNull()) return;
    machine().farCall(cb, {Arg::word(handle_), Arg::word(patch), Arg::far(block), Arg::dword(0)});
}

void ScriptMidiDevice::releaseHeld() {
    // The lists are emptied before the first callback, since a callback may hand over another
    // block and grow held_ during the loop. Such a block stays held for a later release.
    auto blocks = std::move(held_);
    auto patches = std::move(heldPatch_);
    held_.clear();
    heldPatch_.clear();
    for (size_t i = 0; i < blocks.size(); ++i) freeCallback(blocks[i], patches[i]);
}

std::vector<DeviceCall> ScriptMidiDevice::calls(DeviceEntry entry) const {
    std::vector<DeviceCall> out;
    for (const auto& c : calls_)
        if (c.entry == entry) out.push_back(c);
    return out;
}

std::vector<DeviceCall> ScriptMidiDevice::blocks() const {
    std::vector<DeviceCall> out;
    // Blocks answered with 0 count too, as the filter looks at the arguments and not at the
    // answer.
    for (const auto& c : calls_)
        if (c.entry == DeviceEntry::PreLoadPatch && !c.sizeQuestion()) out.push_back(c);
    return out;
}

std::vector<uint8_t> ScriptMidiDevice::bytesReceived() const {
    std::vector<uint8_t> out;
    for (const auto& c : blocks()) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

}  // namespace skq::test
