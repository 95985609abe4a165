// The MIDI input monitor: every byte the device receives is shown in hexadecimal, straight in
// the text screen, from row 3 on.
#include <cstdlib>

#include "guest/tuneplay/tuneplay.h"
#include "machine/layout.h"
#include "machine/machine.h"

namespace skq::player {

namespace {

constexpr uint16_t MonitorLast = 0x07FF;    // an entry that ends past this wraps to the start
constexpr uint8_t MonitorAttribute = 0x4F;  // bright white on red

// Called by the driver for each received byte, possibly at interrupt time: it touches only
// str, vidptr and video memory.
uint32_t midiReceiver(CallFrame& f) {
    Globals& g = globals();
    const uint16_t ds = f.regs.ds;
    f.regs.ds = layout::ProgramDataSegment;
    f.word();  // han
    f.word();  // delta
    const uint8_t mbyte = uint8_t(f.word());
    // filler: 32 bits the monitor has no use for

    static const char digits[] = "0123456789abcdef";
    if (mbyte < 0x10) {
        g.str[0] = digits[mbyte];
        g.str[1] = 0;
    } else {
        g.str[0] = digits[mbyte >> 4];
        g.str[1] = digits[mbyte & 0x0F];
        g.str[2] = 0;
    }
    const uint8_t cells[6] = {
        uint8_t(g.str[0]), MonitorAttribute, uint8_t(g.str[1]), MonitorAttribute, ' ',
        MonitorAttribute};
    machine().memory().writeBytes(g.vidptr, cells);
    g.vidptr = g.vidptr + int32_t(sizeof cells);
    if (g.vidptr.off > MonitorLast) g.vidptr = FarPtr(layout::VideoSegment, MonitorStart);

    f.regs.ds = ds;
    return 0;
}

}  // namespace

FarPtr OurMIDIReceiverAddress() {
    return machine().bindOnce("OurMIDIReceiver", layout::ProgramCodeSegment, midiReceiver);
}

}  // namespace skq::player
