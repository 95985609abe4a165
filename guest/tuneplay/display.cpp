// The screen status displays: the song tick counter at row 1 and the map of the patches that
// the device holds, written straight into the text screen.
#include <cstddef>
#include <cstdio>
#include <span>

#include "guest/talmo/talmo.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/layout.h"
#include "machine/machine.h"

namespace skq::player {

namespace {

constexpr uint16_t CounterCell = 0x00A0;   // row 1, column 0
constexpr uint16_t PatchMapCell = 0x0320;  // row 5, column 0
constexpr uint8_t StatusAttribute = 0x3F;  // bright white on cyan

}  // namespace

void ReportCallBack() {
    Globals& g = globals();
    char text[80];
    const int n = std::snprintf(text, sizeof text, "%5d ", g.cbcnt);
    g.cbcnt = int16_t(uint16_t(g.cbcnt) + 1);
    uint8_t cells[2 * sizeof text];
    for (int i = 0; i < n; ++i) {
        cells[2 * i] = uint8_t(text[i]);
        cells[2 * i + 1] = StatusAttribute;
    }
    machine().memory().writeBytes(FarPtr(layout::VideoSegment, CounterCell),
                                  std::span<const uint8_t>(cells, size_t(2 * n)));
}

void DumpSomeInfo() {
    Globals& g = globals();
    Memory& mem = machine().memory();
    const FarPtr patches = g.msv + int32_t(offsetof(MIDIServices, mspatches));
    uint8_t cells[2 * 256];
    for (int y = 0; y < 16; ++y) {
        const uint16_t word = mem.read16(patches + 2 * y);
        for (int x = 0; x < 16; ++x) {
            const int c = 16 * y + x;
            cells[2 * c] = (word >> x) & 1 ? '1' : '0';
            cells[2 * c + 1] = StatusAttribute;
        }
    }
    mem.writeBytes(FarPtr(layout::VideoSegment, PatchMapCell), cells);
}

}  // namespace skq::player
