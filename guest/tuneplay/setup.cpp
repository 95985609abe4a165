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

int16_t hMIDI = 0;
GeneralDeviceClass gdc{};
FarPtr gdcAddress;
FarPtr msv;
FarPtr memptr;
FarPtr midptr;
int16_t DriverError = 0;
volatile int16_t CallBackOccured = 0;
volatile int16_t SystemMsgTick = 0;
FarPtr activemsg;

namespace {

constexpr uint8_t KeyEscape = 0x1B;
constexpr uint8_t KeySpace = 0x20;
constexpr uint8_t ActiveSensingByte = 0xFE;
constexpr int32_t SystemTimerRate = 5;
constexpr int32_t SongBufferBytes = 65535;
constexpr int StatusLaps = 10;

// The All Notes Off message and the device's patch library name (always with its terminating
// zero), in the program's data.
FarPtr allnotes;
FarPtr library;

// Places the program statics that the driver reaches in machine memory: once per machine, in
// this order.
void makeStatics() {
    Machine& m = machine();
    gdcAddress = m.staticOnce("tuneplay gdc", sizeof(GeneralDeviceClass));
    activemsg = m.staticOnce("tuneplay activemsg", 1);
    m.memory().write8(activemsg, ActiveSensingByte);
    allnotes = m.staticOnce("tuneplay allnotes", 3);
    library = m.staticOnce("tuneplay library", sizeof(gdc.u.gdmi.milibrary) + 1);
}

// The callbacks make the program's data segment current and give the caller's back.
uint32_t timerCallBack(CallFrame& f) {
    const uint16_t ds = f.regs.ds;
    f.regs.ds = layout::ProgramDataSegment;
    CallBackOccured = int16_t(CallBackOccured + 1);
    f.regs.ds = ds;
    return 0;
}

uint32_t systemCallBack(CallFrame& f) {
    const uint16_t ds = f.regs.ds;
    f.regs.ds = layout::ProgramDataSegment;
    SystemMsgTick = int16_t(SystemMsgTick + 1);
    f.regs.ds = ds;
    return 0;
}

FarPtr servicesEntry(size_t field) {
    return machine().memory().readFar(msv + int32_t(field));
}

bool anyTrackDue() {
    for (int n = 0; n < mhdr.ftracks && n < MaxTracks; ++n) {
        if (mtrk[n].delta == 0 && mtrk[n].mt.flen > 0) return true;
    }
    return false;
}

// Key bytes: after a 0 comes the scan code of an extended key, which is read on its own but
// never taken for one of the player's keys.
bool extendedPending = false;

// Reads one key byte; gives the key, or nothing for the two bytes of an extended key.
int readPlayerKey() {
    const uint8_t k = machine().readKey();
    if (extendedPending) {
        extendedPending = false;
        return -1;
    }
    if (k == 0) {
        extendedPending = true;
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
    TALMORegisterTimer(SongTimerHandle, FarPtr(), 0);
    machine().printf("Song Now Paused!\n");
    for (;;) {
        KeepActive();
        if (machine().keyReady()) break;
        machine().expectKey();
        machine().idle();
    }
    readPlayerKey();  // the key that resumes is dropped, whatever it is
    SetSongTempo(micros, sigdenom);
}

}  // namespace

FarPtr OurTimerCallBackAddress() {
    return machine().bindOnce("OurTimerCallBack", layout::ProgramCodeSegment, timerCallBack);
}

FarPtr OurSystemMSGCallBackAddress() {
    return machine().bindOnce("OurSystemMSGCallBack", layout::ProgramCodeSegment, systemCallBack);
}

int16_t OpenTheDriver(int16_t pref) {
    makeStatics();
    for (;;) {
        hMIDI = TALMOFindADevice(DEVCLASS_MIDI);
        if (hMIDI == 0) return 0;
        if (TALMOQueryDevice(hMIDI, QC_GENERAL, gdcAddress.toDword()) == 0) {
            machine().printf("Cannot query the installed SKQ devices!\n");
            DoExit(-1);
        }
        gdc = load<GeneralDeviceClass>(gdcAddress);
        if (gdc.gdclassid != DEVCLASS_MIDI) {
            machine().printf("The TALMO find device query returned a NON MIDI device!\n");
            DoExit(-1);
        }
        if (gdc.gdskqver != VersionControl) {
            machine().printf("The TALMO device version # does not match, cannot continue!\n");
            DoExit(-1);
        }
        if (pref == -1 || gdc.u.gdmi.midevpref == pref) break;
    }

    memptr = AllocateBuffer(int32_t(gdc.u.gdmi.mimemreq));
    if (memptr.isNull()) {
        machine().printf("We don't have memory for the device!\n");
        DoExit(-1);
    }
    midptr = AllocateBuffer(SongBufferBytes);
    if (midptr.isNull()) {
        machine().printf("We don't have memory for the loading the MIDI file!\n");
        DoExit(-1);
    }
    msv = TALMOOpenADevice(hMIDI, 0, memptr);
    if (msv.isNull()) {
        machine().printf("Cannot Open the installed devices!\n");
        DoExit(-1);
    }
    if (gdc.u.gdmi.milibrary[0] != 0) {
        // A name that fills the whole field has no terminator: it ends at the field's end.
        const std::string name(gdc.u.gdmi.milibrary,
                               strnlen(gdc.u.gdmi.milibrary, sizeof(gdc.u.gdmi.milibrary)));
        machine().memory().writeString(library, name);
        if (TALMOLoadPatchBank(hMIDI, msv, library) == 0) DoExit(-1);
    }
    machine().memory().writeFar(msv + int32_t(offsetof(MIDIServices, msApplMIDIIn)),
                                OurMIDIReceiverAddress());
    machine().farCall(servicesEntry(offsetof(MIDIServices, msGlobalReset)), {});
    return hMIDI;
}

void KeepActive() {
    if (!ActiveSensing) return;
    if (msgsent) {
        SystemMsgTick = 0;
        msgsent = 0;
        return;
    }
    if (SystemMsgTick != 0) {
        PrintMsg(9, activemsg, 1);
        OutputMidiMsg(activemsg, 1);
        SystemMsgTick = 0;
    }
}

void AllNotesOff() {
    makeStatics();
    Memory& mem = machine().memory();
    for (int channel = 0; channel < 16; ++channel) {
        mem.write8(allnotes, uint8_t(midi::ControlChange + channel));
        mem.write8(allnotes + 1, midi::CcAllNotesOff);
        mem.write8(allnotes + 2, 0x00);
        OutputMidiMsg(allnotes, 3);
    }
}

int PlayerMain(int argc, char** argv) {
    makeStatics();

    bool loop = true;
    int16_t exitcode = 0;
    int16_t laps = StatusLaps;

    CommandLine(argc, argv);
    machine().ignoreInterruptSignal();

    if (OpenTheDriver(UserPref) == 0) {
        machine().printf("Cannot find any installed SKQ devices!\n");
        DoExit(-1);
    }
    if (InputOnly) ReceiveOnly();

    if (LoadMIDIFile() == 0) DoExit(-1);
    LoadTracks();

    TALMORegisterTimer(SystemTimerHandle, OurSystemMSGCallBackAddress(),
                       TALMORateToDivisor(SystemTimerRate));

    int16_t deadcnt = 0;
    int16_t trk = 0;
    const FarPtr getLastError = servicesEntry(offsetof(MIDIServices, msGetLastError));
    while (loop) {
        KeepActive();

        if (mtrk[trk].delta == 0) ProcessMidiMsg(&mtrk[trk]);

        if (CallBackOccured != 0) {
            ReportCallBack();
            CallBackOccured = 0;
            deadcnt = 0;
            for (int n = 0; n < mhdr.ftracks; ++n) {
                mtrk[n].delta = mtrk[n].delta > 0 ? mtrk[n].delta - 1 : 0;
                if (mtrk[n].mt.flen == 0) ++deadcnt;
            }
        }

        if (deadcnt >= mhdr.ftracks) break;

        const bool keyWaiting = machine().keyReady();
        if (keyWaiting) {
            const int key = readPlayerKey();
            if (key == 's' || key == 'S') {
                for (int n = 0; n < mhdr.ftracks; ++n) mtrk[n].delta = 0;
            } else if (key == KeyEscape) {
                AllNotesOff();
                loop = false;
                exitcode = -1;
            } else if (key == KeySpace) {
                Pause();
            }
        }

        DriverError = int16_t(machine().farCall(getLastError, {}));
        if (DriverError != 0) {
            machine().printf("Driver is reporting an internal error! (code=%d)\n", DriverError);
        }

        if (StatusMode != 0 && --laps == 0) {
            laps = StatusLaps;
            DumpSomeInfo();
        }

        if (++trk >= mhdr.ftracks) trk = 0;

        // A song that sets no tempo before its first wait starts at the standard's 120 quarter
        // notes per minute. Waiting costs no host time: with nothing due, no tick, no key read
        // on this pass and no active sensing owed, the time slice is given away until the next
        // interrupt; a key that comes meanwhile ends the wait.
        if (!loop) continue;
        if (CallBackOccured != 0 || anyTrackDue()) continue;
        if (!SongTimerSet) {
            SetSongTempo(micros, sigdenom);
        } else if (!keyWaiting && !(ActiveSensing && SystemMsgTick != 0)) {
            machine().idle();
        }
    }
    DoExit(exitcode);
}

void ResetState() {
    ResetCommandLine();
    ResetDisplay();
    ResetInterpreter();
    ResetLoader();
    ResetMonitor();
    ResetOutput();
    hMIDI = 0;
    gdc = {};
    gdcAddress = msv = memptr = midptr = activemsg = FarPtr();
    DriverError = 0;
    CallBackOccured = 0;
    SystemMsgTick = 0;
    extendedPending = false;
}

}  // namespace skq::player
