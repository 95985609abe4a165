// DEVRANK: the device loop, the command line, the usage text and the exit.
#include "guest/devrank/devrank.h"

#include "guest/frame/frame.h"
#include "machine/machine.h"

namespace skq::devrank {

Globals& globals() {
    return machine().local<Globals>("devrank");
}

void AllocateStatics() {
    Machine& m = machine();
    Globals& g = globals();
    g.gdc = m.staticOnce("devrank gdc", sizeof(GeneralDeviceClass));
    g.services = m.staticOnce("devrank services", ServicesBytes);
    g.volinf = m.staticOnce("devrank volinf", VolBufferBytes);
    g.volsrv = m.staticOnce("devrank volsrv", VolBufferBytes);
}

const frame::Program Devrank = {"Preference setting Program", VersionControl, nullptr};

// Reads C-style numbers: "0x1F" gives 31, "017" gives 15 as octal, and text without a digit gives
// back orig.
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

// Only records the options in the globals; no device is touched here. Without arguments the help
// is printed and the caller still goes on to the device listing, whereas H ends the program.
int16_t CommandLine(int argc, char** argv) {
    Machine& m = machine();
    Globals& g = globals();
    frame::PrintBanner(Devrank);

    if (argc < 2) {
        GiveHelps();
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        switch (arg[0]) {
            case '+':
                g.IncrVal = 1;
                // A bare + has no digits, so DevHan keeps its value: 0, meaning all devices, or
                // the handle from an earlier option. In "+3 -" both options therefore apply to
                // device 3, and the two steps cancel out.
                g.DevHan = static_cast<int16_t>(GetValue(arg + 1, g.DevHan));
                if (g.DevHan)
                    m.printf("Will increment %d's preference\n\n", g.DevHan);
                else
                    m.printf("Will increment all preferences\n\n");
                break;
            case '-':
                g.DecVal = 1;
                g.DevHan = static_cast<int16_t>(GetValue(arg + 1, g.DevHan));
                if (g.DevHan)
                    m.printf("Will Decrement %d's preference\n\n", g.DevHan);
                else
                    m.printf("Will Decrement all preferences\n\n");
                break;
            case 'H':
            case 'h':
            case '?':
                GiveHelps();
                // DoExit does not return, so this case cannot run on into the next.
                DoExit(0);
            case 'L':
            case 'l':
                g.Listing = -1;
                break;
            case 'V':
            case 'v':
                // "V2" selects handle 2 for the verbose report; a bare V leaves the value as it
                // was, -1 by default.
                g.Verbose = static_cast<int16_t>(GetValue(arg + 1, g.Verbose));
                break;
            default:
                m.printf("Unknown option - %s\n", frame::Shown(arg).c_str());
                break;
        }
    }
    return 0;
}

namespace {

// Move the level of a wave or MIDI device one step; volume devices are left alone.
void ChangePreference(const GeneralDeviceClass& rec) {
    Machine& m = machine();
    Globals& g = globals();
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
            m.printf("Invalid, or unknown device class! (handle=%x)\n", uint16_t(g.hTALMO));
            return;
    }
    m.printf("    Old setting = %d  ", old_level);
    // The levels are 16-bit numbers, as the driver keeps them.
    auto new_level = static_cast<int16_t>(old_level - (g.DecVal - g.IncrVal));
    // From level 3, + gives 3 - (0 - 1) = 4 and - gives 3 - (1 - 0) = 2. From 0, - gives -1, which
    // is held at 0, the highest preference.
    if (new_level < 0) new_level = 0;
    // The new level is shown only once it is saved. The driver answers a saved level with that
    // level, so an answer of 0 is a failure unless the device now reads 0.
    const uint32_t stored =
        TALMOQueryDevice(g.hTALMO, write_code, static_cast<uint32_t>(int32_t(new_level)));
    bool saved = stored != 0;
    // This query refills g.gdc in machine memory. rec is the caller's host copy and still holds
    // the old record, so its class can be used below.
    if (!saved && new_level == 0 && TALMOQueryDevice(g.hTALMO, QC_GENERAL, g.gdc.toDword()) != 0) {
        const auto now = load<GeneralDeviceClass>(g.gdc);
        saved = (rec.gdclassid == DEVCLASS_WAVE ? now.u.gdwi.widevpref : now.u.gdmi.midevpref) == 0;
    }
    if (saved) {
        m.printf("New setting = %d\n", new_level);
    } else {
        m.printf("the new setting %d could not be saved!\n", new_level);
        // The loop goes on with the remaining devices; the flag only changes the exit code at the
        // end.
        g.NotSaved = true;
    }
}

}  // namespace

int DevrankMain(int argc, char** argv) {
    Globals& g = globals();
    // Must come before the device loop, which hands g.gdc to the driver as the buffer for each
    // record.
    AllocateStatics();

    CommandLine(argc, argv);
    machine().ignoreInterruptSignal();

    // The handle is kept in the globals because ChangePreference queries and writes through it. A
    // handle of 0 ends the loop.
    while ((g.hTALMO = TALMOFindADevice(DEVCLASS_ANY)) != 0) {
        if (TALMOQueryDevice(g.hTALMO, QC_GENERAL, g.gdc.toDword()) == 0) {
            machine().printf("Cannot query the installed SKQ devices!\n");
            DoExit(-1);
        }
        // The filter covers the report as well as the change: "+3" lists device 3 alone.
        if (g.DevHan != 0 && g.DevHan != g.hTALMO) continue;
        auto rec = load<GeneralDeviceClass>(g.gdc);
        // A record of another version is passed over before its class or levels are used.
        if (rec.gdskqver != VersionControl) continue;
        PrintGeneralDeviceInfo(g.gdc, g.hTALMO);
        if (!g.IncrVal && !g.DecVal) continue;
        ChangePreference(rec);
    }
    DoExit(g.NotSaved ? 1 : 0);
}

}  // namespace skq::devrank
