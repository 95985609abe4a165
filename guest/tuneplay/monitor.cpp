// The MIDI input monitor: every byte the device receives is shown in hexadecimal, straight in
// the text screen, from row 3 on.
#include <cstdlib>

#include "machine/layout.h"
#include "machine/machine.h"
#include "guest/tuneplay/tuneplay.h"

namespace skq::player {

namespace {

constexpr uint16_t MonitorStart = 0x01E0;   // row 3, column 0
constexpr uint16_t MonitorLast = 0x07FF;    // an entry that ends past this wraps to the start
constexpr uint8_t MonitorAttribute = 0x4F;  // bright white on red

}  // namespace

// The text of the last byte shown, and the cell of the next entry.
char str[5] = {};
FarPtr vidptr(layout::VideoSegment, MonitorStart);

namespace {

// Called by the driver for each received byte, possibly at interrupt time: it touches only
// str, vidptr and video memory.
uint32_t midiReceiver(CallFrame& f) {
    const uint16_t ds = f.regs.ds;
    f.regs.ds = layout::ProgramDataSegment;
    f.word();  // han
    f.word();  // delta
    const uint8_t mbyte = uint8_t(f.word());
    // filler: 32 bits the monitor has no use for

    static const char digits[] = "0123456789abcdef";
    if (mbyte < 0x10) {
        str[0] = digits[mbyte];
        str[1] = 0;
    } else {
        str[0] = digits[mbyte >> 4];
        str[1] = digits[mbyte & 0x0F];
        str[2] = 0;
    }
    const uint8_t cells[6] = {
        uint8_t(str[0]), MonitorAttribute, uint8_t(str[1]), MonitorAttribute, ' ',
        MonitorAttribute};
    machine().memory().writeBytes(vidptr, cells);
    vidptr = vidptr + int32_t(sizeof cells);
    if (vidptr.off > MonitorLast) vidptr = FarPtr(layout::VideoSegment, MonitorStart);

    f.regs.ds = ds;
    return 0;
}

}  // namespace

FarPtr OurMIDIReceiverAddress() {
    return machine().bindOnce("OurMIDIReceiver", layout::ProgramCodeSegment, midiReceiver);
}

void ResetMonitor() {
    for (auto& c : str) c = 0;
    vidptr = FarPtr(layout::VideoSegment, MonitorStart);
}

}  // namespace skq::player
