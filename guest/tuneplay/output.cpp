// Every MIDI message the player sends leaves through OutputMidiMsg (running status, optional
// byte-by-byte delivery, the level-1 byte dump); PrintMsg writes the event trace lines.
#include <cstddef>

#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"

namespace skq::player {

namespace {

const char* const msgnames[8] = {"Note Off", "Note On ", "Poly Key", "Ctlr Chg",
                                 "Pgm  Chg", "Chan Pre", "Pitch wh", "System  "};
// Shown by a trace line whose first byte is no status byte (a broken stream's trace).
const char* const datanames = "Data    ";

void sendToDevice(FarPtr bytes, int16_t count) {
    Globals& g = globals();
    Machine& m = machine();
    FarPtr service = m.memory().readFar(g.msv + int32_t(offsetof(MIDIServices, msMIDImsg)));
    m.farCall(service, {Arg::far(bytes), Arg::word(count)});
}

}  // namespace

void OutputMidiMsg(FarPtr m, int16_t l) {
    Globals& g = globals();
    Memory& mem = machine().memory();
    if (g.VerboseMode == 1) {
        for (int16_t i = 0; i < l; ++i) {
            if (g.col % 16 == 0) machine().printf("\n");
            ++g.col;
            machine().printf("%02x ", mem.read8(m + i));
        }
    }

    uint8_t first = mem.read8(m);
    if (first == g.lastmsg) {
        if (l > 1) {
            m = m + 1;
            --l;
        }
    } else {
        g.lastmsg = first;
    }

    bool scatter = false;
    if (g.ScatteredMessages) {
        g.toggle ^= 1;
        scatter = g.toggle == 1;
    }
    if (scatter) {
        for (int16_t i = 0; i < l; ++i) sendToDevice(m + i, 1);
    } else {
        sendToDevice(m, l);
    }
    g.msgsent = -1;
}

int16_t PrintMsg(int16_t level, FarPtr m, int16_t n) {
    Globals& g = globals();
    if (g.VerboseMode == 0 || g.VerboseMode < level) return 0;
    Memory& mem = machine().memory();
    uint8_t status = mem.read8(m);
    int command = status >> 4;
    if (command == 0x9 && mem.read8(m + 2) == 0) command = 0x8;
    for (int16_t i = 0; i < n; ++i) machine().printf("%02x ", mem.read8(m + i));
    machine().printf("%s\n", command >= 8 ? msgnames[command - 8] : datanames);
    return 1;
}

}  // namespace skq::player
