// Every MIDI message the player sends leaves through OutputMidiMsg (running status, optional
// byte-by-byte delivery, the level-1 byte dump); PrintMsg writes the event trace lines.
#include <cstddef>

#include "machine/machine.h"
#include "guest/tuneplay/tuneplay.h"

namespace skq::player {

int16_t msgsent = 0;

namespace {

uint8_t lastmsg = 0;  // status byte of the output running status
int16_t toggle = 0;   // alternates while ScatteredMessages is on
uint16_t col = 0;     // bytes dumped at level 1, for the 16-per-line layout

const char* const msgnames[8] = {"Note Off", "Note On ", "Poly Key", "Ctlr Chg",
                                 "Pgm  Chg", "Chan Pre", "Pitch wh", "System  "};
// Shown by a trace line whose first byte is no status byte (a broken stream's trace).
const char* const datanames = "Data    ";

void sendToDevice(FarPtr bytes, int16_t count) {
    Machine& m = machine();
    FarPtr service = m.memory().readFar(msv + int32_t(offsetof(MIDIServices, msMIDImsg)));
    m.farCall(service, {Arg::far(bytes), Arg::word(count)});
}

}  // namespace

void OutputMidiMsg(FarPtr m, int16_t l) {
    Memory& mem = machine().memory();
    if (VerboseMode == 1) {
        for (int16_t i = 0; i < l; ++i) {
            if (col % 16 == 0) machine().printf("\n");
            ++col;
            machine().printf("%02x ", mem.read8(m + i));
        }
    }

    uint8_t first = mem.read8(m);
    if (first == lastmsg) {
        if (l > 1) {
            m = m + 1;
            --l;
        }
    } else {
        lastmsg = first;
    }

    bool scatter = false;
    if (ScatteredMessages) {
        toggle ^= 1;
        scatter = toggle == 1;
    }
    if (scatter) {
        for (int16_t i = 0; i < l; ++i) sendToDevice(m + i, 1);
    } else {
        sendToDevice(m, l);
    }
    msgsent = -1;
}

int16_t PrintMsg(int16_t level, FarPtr m, int16_t n) {
    if (VerboseMode == 0 || VerboseMode < level) return 0;
    Memory& mem = machine().memory();
    uint8_t status = mem.read8(m);
    int command = status >> 4;
    if (command == 0x9 && mem.read8(m + 2) == 0) command = 0x8;
    for (int16_t i = 0; i < n; ++i) machine().printf("%02x ", mem.read8(m + i));
    machine().printf("%s\n", command >= 8 ? msgnames[command - 8] : datanames);
    return 1;
}

void ResetOutput() {
    msgsent = 0;
    lastmsg = 0;
    toggle = 0;
    col = 0;
}

}  // namespace skq::player
