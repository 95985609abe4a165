// The player's one way out: the device closed, both timer handles removed, then the exit.
#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"

namespace skq::player {

namespace {

void CloseDown() {
    Globals& g = globals();
    if (!g.msv.isNull()) TALMOCloseDevice(g.hMIDI);
    // Removing a handle that was never registered does nothing; removing the last one puts the
    // timer interrupt vector and rate back.
    TALMORegisterTimer(SongTimerHandle, FarPtr(), 0);
    TALMORegisterTimer(SystemTimerHandle, FarPtr(), 0);
}

}  // namespace

const frame::Program Tuneplay = {"MIDI Output Test Program", VersionControl, CloseDown};

void DoExit(int16_t cc) {
    frame::Exit(Tuneplay, cc);
}

void BombOut(int16_t code) {
    machine().printf("Bombing out! code = %d\n", code);
    DoExit(code);
}

}  // namespace skq::player
