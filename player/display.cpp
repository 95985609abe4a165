// The screen status displays: the song tick counter at row 1 and the map of the patches that
// the device holds, written straight into the text screen.
#include <cstddef>
#include <cstdio>

#include "driverlib/talmo.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "player/tuneplay.h"

namespace skq::player {

namespace {

constexpr uint16_t CounterCell = 0x00A0;   // row 1, column 0
constexpr uint16_t PatchMapCell = 0x0320;  // row 5, column 0
constexpr uint8_t StatusAttribute = 0x3F;  // bright white on cyan

}  // namespace

int16_t cbcnt = 0;

void ReportCallBack() {
    char text[80];
    std::snprintf(text, sizeof text, "%5d ", cbcnt);
    cbcnt = int16_t(uint16_t(cbcnt) + 1);
    Memory& mem = machine().memory();
    FarPtr cell(layout::VideoSegment, CounterCell);
    for (const char* c = text; *c; ++c, cell = cell + 2) {
        mem.write8(cell, uint8_t(*c));
        mem.write8(cell + 1, StatusAttribute);
    }
}

void DumpSomeInfo() {
    Memory& mem = machine().memory();
    const FarPtr patches = msv + int32_t(offsetof(MIDIServices, mspatches));
    FarPtr cell(layout::VideoSegment, PatchMapCell);
    for (int y = 0; y < 16; ++y) {
        const uint16_t word = mem.read16(patches + 2 * y);
        for (int x = 0; x < 16; ++x, cell = cell + 2) {
            mem.write8(cell, (word >> x) & 1 ? '1' : '0');
            mem.write8(cell + 1, StatusAttribute);
        }
    }
}

}  // namespace skq::player
