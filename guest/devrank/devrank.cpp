// DEVRANK: the device loop, the command line, the usage text and the exit.
#include "guest/devrank/devrank.h"

#include "machine/machine.h"
#include "guest/frame/frame.h"

namespace skq::devrank {

int16_t hTALMO = 0;
int16_t IncrVal = 0;
int16_t DecVal = 0;
int16_t DevHan = 0;
int16_t Listing = 0;
int16_t Verbose = -1;

FarPtr gdc;
FarPtr services;
FarPtr volinf;
FarPtr volsrv;

void AllocateStatics() {
    Machine& m = machine();
    gdc = m.staticOnce("devrank gdc", sizeof(GeneralDeviceClass));
    services = m.staticOnce("devrank services", ServicesBytes);
    volinf = m.staticOnce("devrank volinf", VolBufferBytes);
    volsrv = m.staticOnce("devrank volsrv", VolBufferBytes);
}

const frame::Program Devrank = {
    "Preference setting Program", VersionControl,
    "Copyright (C) The SKQ audio kit developers. All rights reserved.", nullptr};

int32_t GetValue(const char* s, int32_t orig) {
    return frame::GetValue(s, orig, frame::HexMark::Letter);
}

void GiveHelps() {
    Machine& m = machine();
    m.printf("To Use: DOS>DEVRANK [H|?] [L] [+] [+xx] [-] [-xxx] [Vxxx]\n\n");
    m.printf("Where:     [L]        lists all devices.\n");
    m.printf("           [+]        increments all preference levels by 1\n");
    m.printf("           [+xxx]     increments a specific devices's preference.\n");
    m.printf("           [-]        decrements all preference levels by 1\n");
    m.printf("           [-xxx]     decrements a specific devices's preference.\n");
    m.printf("           [Vxxx]     verbose listing of this devices's configuration.\n");
    m.printf("\n");
    m.printf("NOTE: The highest preference level is zero (0), so incrementing the\n");
    m.printf("      preference actually lowers the user preference, and visa versa.\n");
    m.printf("\n");
}

void DoExit(int16_t code) {
    frame::Exit(Devrank, code);
}

int16_t CommandLine(int argc, char** argv) {
    Machine& m = machine();
    frame::PrintBanner(Devrank);

    if (argc < 2) {
        GiveHelps();
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        switch (arg[0]) {
            case '+':
                IncrVal = 1;
                DevHan = static_cast<int16_t>(GetValue(arg + 1, DevHan));
                if (DevHan)
                    m.printf("Will increment %d's preference\n\n", DevHan);
                else
                    m.printf("Will increment all preferences\n\n");
                break;
            case '-':
                DecVal = 1;
                DevHan = static_cast<int16_t>(GetValue(arg + 1, DevHan));
                if (DevHan)
                    m.printf("Will Decrement %d's preference\n\n", DevHan);
                else
                    m.printf("Will Decrement all preferences\n\n");
                break;
            case 'H':
            case 'h':
            case '?':
                GiveHelps();
                DoExit(0);
            case 'L':
            case 'l':
                Listing = -1;
                break;
            case 'V':
            case 'v':
                Verbose = static_cast<int16_t>(GetValue(arg + 1, Verbose));
                break;
            default:
                m.printf("Unknown option - %s\n", frame::Shown(arg).c_str());
                break;
        }
    }
    return 0;
}

namespace {

bool NotSaved = false;  // a level could not be saved: the run ends with 1

// Move the level of a wave or MIDI device one step; volume devices are left alone.
void ChangePreference(const GeneralDeviceClass& rec) {
    Machine& m = machine();
    int16_t old_level;
    int16_t write_code;
    switch (rec.gdclassid) {
        case DEVCLASS_WAVE:
            old_level = rec.u.gdwi.widevpref;
            write_code = QC_SET_WAVE_PREF;
            break;
        case DEVCLASS_MIDI:
            old_level = rec.u.gdmi.midevpref;
            write_code = QC_SET_MIDI_PREF;
            break;
        case DEVCLASS_VOLUME:
            return;
        default:
            m.printf("Invalid, or unknown device class! (handle=%x)\n", uint16_t(hTALMO));
            return;
    }
    m.printf("    Old setting = %d  ", old_level);
    // The levels are 16-bit numbers, as the driver keeps them.
    auto new_level = static_cast<int16_t>(old_level - (DecVal - IncrVal));
    if (new_level < 0) new_level = 0;
    // The new level is shown only once it is saved. The driver answers a saved level with that
    // level, so an answer of 0 is a failure unless the device now reads 0.
    const uint32_t stored =
        TALMOQueryDevice(hTALMO, write_code, static_cast<uint32_t>(int32_t(new_level)));
    bool saved = stored != 0;
    if (!saved && new_level == 0 && TALMOQueryDevice(hTALMO, QC_GENERAL, gdc.toDword()) != 0) {
        const auto now = load<GeneralDeviceClass>(gdc);
        saved = (rec.gdclassid == DEVCLASS_WAVE ? now.u.gdwi.widevpref : now.u.gdmi.midevpref) == 0;
    }
    if (saved) {
        m.printf("New setting = %d\n", new_level);
    } else {
        m.printf("the new setting %d could not be saved!\n", new_level);
        NotSaved = true;
    }
}

}  // namespace

int DevrankMain(int argc, char** argv) {
    AllocateStatics();

    CommandLine(argc, argv);
    machine().ignoreInterruptSignal();

    while ((hTALMO = TALMOFindADevice(0)) != 0) {
        if (TALMOQueryDevice(hTALMO, QC_GENERAL, gdc.toDword()) == 0) {
            machine().printf("Cannot query the installed SKQ devices!\n");
            DoExit(-1);
        }
        if (DevHan != 0 && DevHan != hTALMO) continue;
        auto rec = load<GeneralDeviceClass>(gdc);
        if (rec.gdskqver != VersionControl) continue;
        PrintGeneralDeviceInfo(gdc, hTALMO);
        if (!IncrVal && !DecVal) continue;
        ChangePreference(rec);
    }
    DoExit(NotSaved ? 1 : 0);
}

void ResetState() {
    hTALMO = IncrVal = DecVal = DevHan = Listing = 0;
    Verbose = -1;
    gdc = services = volinf = volsrv = FarPtr();
}

}  // namespace skq::devrank
