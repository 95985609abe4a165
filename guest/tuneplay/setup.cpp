// tuneplay's entry, the choice and opening of the MIDI device, the main loop that interleaves
// the tracks and advances them by the song timer's ticks, the keys, active sensing and the two
// timer callbacks.
#include <cstddef>
#include <cstring>
#include <string>

#include "guest/talmo/talmo.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "records/midi.h"

namespace skq::player {

Globals& globals() {
    return machine().local<Globals>("tuneplay");
}

namespace {

constexpr uint8_t KeyEscape = 0x1B;
constexpr uint8_t KeySpace = 0x20;
constexpr int32_t SystemTimerRate = 5;
constexpr int StatusLaps = 10;

// Places the program statics that the driver reaches in machine memory: once per machine, in
// this order.
void makeStatics() {
    Globals& g = globals();
    Machine& m = machine();
    g.gdcAddress = m.staticOnce("tuneplay gdc", sizeof(GeneralDeviceClass));
    g.activemsg = m.staticOnce("tuneplay activemsg", 1);
    m.memory().write8(g.activemsg, midi::ActiveSensing);
    g.allnotes = m.staticOnce("tuneplay allnotes", 3);
    g.library = m.staticOnce("tuneplay library", sizeof(g.gdc.u.gdmi.milibrary) + 1);
}

// The callbacks make the program's data segment current and give the caller's back.
uint32_t timerCallBack(CallFrame& f) {
    Globals& g = globals();
    const uint16_t ds = f.regs.ds;
    f.regs.ds = layout::ProgramDataSegment;
    g.CallBackOccured = int16_t(g.CallBackOccured + 1);
    f.regs.ds = ds;
    return 0;
}

uint32_t systemCallBack(CallFrame& f) {
    Globals& g = globals();
    const uint16_t ds = f.regs.ds;
    f.regs.ds = layout::ProgramDataSegment;
    g.SystemMsgTick = int16_t(g.SystemMsgTick + 1);
    f.regs.ds = ds;
    return 0;
}

FarPtr servicesEntry(size_t field) {
    Globals& g = globals();
    return machine().memory().readFar(g.msv + int32_t(field));
}

bool anyTrackDue() {
    Globals& g = globals();
    for (int n = 0; n < g.mhdr.ftracks && n < MaxTracks; ++n) {
        if (g.mtrk[n].delta == 0 && g.mtrk[n].mt.flen > 0) return true;
    }
    return false;
}

// Reads one key byte; gives the key, or nothing for the two bytes of an extended key.
int readPlayerKey() {
    Globals& g = globals();
    const uint8_t k = machine().readKey();
    if (g.extendedPending) {
        g.extendedPending = false;
        return -1;
    }
    if (k == 0) {
        g.extendedPending = true;
        return -1;
    }
    return k;
}

[[noreturn]] void ReceiveOnly() {
    machine().printf("Type [ESC] to exit the program\n");
    for (;;) {
        // readKey waits for a key, idling meanwhile.
        if (readPlayerKey() == KeyEscape) DoExit(0);
    }
}

void Pause() {
    Globals& g = globals();
    TALMORegisterTimer(SongTimerHandle, FarPtr(), 0);
    machine().printf("Song Now Paused!\n");
    for (;;) {
        KeepActive();
        if (machine().keyReady()) break;
        machine().expectKey();
        machine().idle();
    }
    readPlayerKey();  // the key that resumes is dropped, whatever it is
    SetSongTempo(g.micros, g.sigdenom);
}

}  // namespace

FarPtr OurTimerCallBackAddress() {
    return machine().bindOnce("OurTimerCallBack", layout::ProgramCodeSegment, timerCallBack);
}

FarPtr OurSystemMSGCallBackAddress() {
    return machine().bindOnce("OurSystemMSGCallBack", layout::ProgramCodeSegment, systemCallBack);
}

int16_t OpenTheDriver(int16_t pref) {
    Globals& g = globals();
    makeStatics();
    for (;;) {
        g.hMIDI = TALMOFindADevice(DEVCLASS_MIDI);
        if (g.hMIDI == 0) return 0;
        if (TALMOQueryDevice(g.hMIDI, QC_GENERAL, g.gdcAddress.toDword()) == 0) {
            machine().printf("Cannot query the installed SKQ devices!\n");
            DoExit(-1);
        }
        g.gdc = load<GeneralDeviceClass>(g.gdcAddress);
        if (g.gdc.gdclassid != DEVCLASS_MIDI) {
            machine().printf("The TALMO find device query returned a NON MIDI device!\n");
            DoExit(-1);
        }
        if (g.gdc.gdskqver != VersionControl) {
            machine().printf("The TALMO device version # does not match, cannot continue!\n");
            DoExit(-1);
        }
        if (pref == -1 || g.gdc.u.gdmi.midevpref == pref) break;
    }

    g.memptr = AllocateBuffer(int32_t(g.gdc.u.gdmi.mimemreq));
    if (g.memptr.isNull()) {
        machine().printf("We don't have memory for the device!\n");
        DoExit(-1);
    }
    g.midptr = AllocateBuffer(int32_t(SongBufferBytes));
    if (g.midptr.isNull()) {
        machine().printf("We don't have memory for the loading the MIDI file!\n");
        DoExit(-1);
    }
    g.msv = TALMOOpenADevice(g.hMIDI, 0, g.memptr);
    if (g.msv.isNull()) {
        machine().printf("Cannot Open the installed devices!\n");
        DoExit(-1);
    }
    if (g.gdc.u.gdmi.milibrary[0] != 0) {
        // A name that fills the whole field has no terminator: it ends at the field's end.
        const std::string name(g.gdc.u.gdmi.milibrary,
                               strnlen(g.gdc.u.gdmi.milibrary, sizeof(g.gdc.u.gdmi.milibrary)));
        machine().memory().writeString(g.library, name);
        if (TALMOLoadPatchBank(g.hMIDI, g.msv, g.library) == 0) DoExit(-1);
    }
    machine().memory().writeFar(g.msv + int32_t(offsetof(MIDIServices, msApplMIDIIn)),
                                OurMIDIReceiverAddress());
    machine().farCall(servicesEntry(offsetof(MIDIServices, msGlobalReset)), {});
    return g.hMIDI;
}

void KeepActive() {
    Globals& g = globals();
    if (!g.ActiveSensing) return;
    if (g.msgsent) {
        g.SystemMsgTick = 0;
        g.msgsent = 0;
        return;
    }
    if (g.SystemMsgTick != 0) {
        PrintMsg(9, g.activemsg, 1);
        OutputMidiMsg(g.activemsg, 1);
        g.SystemMsgTick = 0;
    }
}

void AllNotesOff() {
    Globals& g = globals();
    makeStatics();
    Memory& mem = machine().memory();
    for (int channel = 0; channel < 16; ++channel) {
        mem.write8(g.allnotes, uint8_t(midi::ControlChange + channel));
        mem.write8(g.allnotes + 1, midi::CcAllNotesOff);
        mem.write8(g.allnotes + 2, 0x00);
        OutputMidiMsg(g.allnotes, 3);
    }
}

int PlayerMain(int argc, char** argv) {
    Globals& g = globals();
    makeStatics();

    bool loop = true;
    int16_t exitcode = 0;
    int16_t laps = StatusLaps;

    CommandLine(argc, argv);
    machine().ignoreInterruptSignal();

    if (OpenTheDriver(g.UserPref) == 0) {
        machine().printf("Cannot find any installed SKQ devices!\n");
        DoExit(-1);
    }
    if (g.InputOnly) ReceiveOnly();

    if (LoadMIDIFile() == 0) DoExit(-1);
    LoadTracks();

    TALMORegisterTimer(SystemTimerHandle, OurSystemMSGCallBackAddress(),
                       TALMORateToDivisor(SystemTimerRate));

    int16_t deadcnt = 0;
    int16_t trk = 0;
    const FarPtr getLastError = servicesEntry(offsetof(MIDIServices, msGetLastError));
    while (loop) {
        KeepActive();

        if (g.mtrk[trk].delta == 0) ProcessMidiMsg(&g.mtrk[trk]);

        if (g.CallBackOccured != 0) {
            ReportCallBack();
            g.CallBackOccured = 0;
            deadcnt = 0;
            for (int n = 0; n < g.mhdr.ftracks; ++n) {
                g.mtrk[n].delta = g.mtrk[n].delta > 0 ? g.mtrk[n].delta - 1 : 0;
                if (g.mtrk[n].mt.flen == 0) ++deadcnt;
            }
        }

        if (deadcnt >= g.mhdr.ftracks) break;

        const bool keyWaiting = machine().keyReady();
        if (keyWaiting) {
            const int key = readPlayerKey();
            if (key == 's' || key == 'S') {
                for (int n = 0; n < g.mhdr.ftracks; ++n) g.mtrk[n].delta = 0;
            } else if (key == KeyEscape) {
                AllNotesOff();
                loop = false;
                exitcode = -1;
            } else if (key == KeySpace) {
                Pause();
            }
        }

        g.DriverError = int16_t(machine().farCall(getLastError, {}));
        if (g.DriverError != 0) {
            machine().printf("Driver is reporting an internal error! (code=%d)\n", g.DriverError);
        }

        if (g.StatusMode != 0 && --laps == 0) {
            laps = StatusLaps;
            DumpSomeInfo();
        }

        if (++trk >= g.mhdr.ftracks) trk = 0;

        // A song that sets no tempo before its first wait starts at the standard's 120 quarter
        // notes per minute. Waiting costs no host time: with nothing due, no tick, no key read
        // on this pass and no active sensing owed, the time slice is given away until the next
        // interrupt; a key that comes meanwhile ends the wait.
        if (!loop) continue;
        if (g.CallBackOccured != 0 || anyTrackDue()) continue;
        if (!g.SongTimerSet) {
            SetSongTempo(g.micros, g.sigdenom);
        } else if (!keyWaiting && !(g.ActiveSensing && g.SystemMsgTick != 0)) {
            machine().idle();
        }
    }
    DoExit(exitcode);
}

}  // namespace skq::player
