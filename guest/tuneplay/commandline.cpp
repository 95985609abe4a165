// The player's command line: the banner, the song name, the options and the channel and patch
// map files. The settings it leaves in the globals are read by the rest of the player.
#include <optional>

#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"

namespace skq::player {

namespace {

// Signed options K, R and T: an optional '-', then an optional '+', then the number. A '-'
// negates whatever GetValue makes of the rest, which may carry its own minus.
int16_t signedOption(const char* rest, int16_t dflt) {
    // The signs are read in a fixed order, so a '+' after a '-' cancels it: "-+5" gives 5. In
    // "+-5" the '-' is left for GetValue to deal with.
    bool minus = false;
    if (*rest == '-') {
        minus = true;
        ++rest;
    }
    if (*rest == '+') {
        minus = false;
        ++rest;
    }
    // The cast keeps the low 16 bits, so 70000 becomes 4464. A leading '-' also negates a result
    // that came from dflt.
    auto v = int16_t(GetValue(rest, dflt));
    return minus ? int16_t(-v) : v;
}

// Reads the first count bytes of a map file into table; ends the program when the file does not
// open or is shorter.
void loadMapFile(const char* name, uint8_t* table, size_t count, const char* unopenable,
                 const char* too_short) {
    std::optional<DosStream> f = DosStream::open(machine().files(), name);
    if (!f) {
        machine().printf("%s\n", unopenable);
        // The code below dereferences f, so it relies on DoExit not returning.
        DoExit(-1);
    }
    // The bytes go straight into the caller's table, so a short file has already overwritten part
    // of it when the count is compared. Bytes beyond count are not read.
    if (f->readItems(table, count) < count) {
        machine().printf("%s\n", too_short);
        DoExit(-1);
    }
}

// Both ends are inclusive and count from 0, so tracks 12 to 15 here are the 13 to 16 of the
// printed messages.
void setTracks(int first, int last, int8_t value) {
    Globals& g = globals();
    for (int n = first; n <= last; ++n) g.DoTracks[n] = value;
}

}  // namespace

// The numeric options all parse through here, which keeps one hex-mark rule for the whole command
// line.
int32_t GetValue(const char* s, int32_t orig) {
    return frame::GetValue(s, orig, frame::HexMark::FoldedCase);
}

void GiveHelps() {
    static const char* const lines[] = {
        "",
        "To Use:  DOS>tuneplay [song] [A] [H] [L] [M] [K{+|-xx}] [R{+|-xx}] [V{xx}]",
        "",
        "Where: [song]     is the .MID file to be played",
        "       [A{-|+}]   Active Sense Enable(+) or Disable(-)",
        "       [H]        High end synth playing on channels 1-10.",
        "       [I]        to receive only.",
        "       [K{+|-}xx] shifts all key #s up|down by xx count (cheap transpose).",
        "       [L]        Low end synth playing on channels 11-16.",
        "       [Mxxxx]    patch Map file name (256 bytes for 2 tables).",
        "       [Pxx]      selects a SKQ device at this (xx) user preference level.",
        "       [R{+|-}xx] shifts all patch #s up|down by xx count.",
        "       [T+|-xx]   Tempo shift faster (+) or (-) slower, in percent.",
        "       [V{xx}]    verbose mode to dump events as they play. xx can be 1-5.",
        "",
    };
    for (const char* line : lines) machine().printf("%s\n", line);
}

// Options are applied from left to right straight into the globals, so a later one overrides an
// earlier one that sets the same field. Errors leave through DoExit or BombOut, and 0 is the only
// value returned.
int16_t CommandLine(int argc, char** argv) {
    Globals& g = globals();
    Machine& m = machine();
    frame::PrintBanner(Tuneplay);

    // The default map sends both halves of the table to the 7-bit patch number, for example entry
    // 200 to 72. It has to be filled before the options are read, because M replaces it.
    for (int n = 0; n < 256; ++n) g.PatchXlate[n] = uint8_t(n & 0x7F);

    if (argc < 2) {
        GiveHelps();
        DoExit(0);
    }

    // The first argument is taken as the song even if it looks like an option, so option parsing
    // starts at argv[2].
    g.MIDFileName = argv[1];
    m.printf("Attempting to use \"%s\" input file as a MIDI file\n",
             frame::Shown(g.MIDFileName).c_str());

    for (int i = 2; i < argc; ++i) {
        const char* s = argv[i];
        // One '-' and then one '/' are dropped, so "K5", "-K5", "/K5" and "-/K5" are the same
        // option.
        if (*s == '-') ++s;
        if (*s == '/') ++s;
        // For an empty argument rest stays on the terminator instead of stepping past it.
        const char* rest = *s ? s + 1 : s;
        // Clearing bit 0x20 folds lower case to upper: 'k' (0x6B) becomes 'K' (0x4B). An empty
        // argument gives 0 and ends in the default case.
        switch (*s & 0xDF) {
            case 'A':
                // Only a '-' right after the letter turns it off; a bare "A" turns it on just as
                // "A+" does.
                g.ActiveSensing = *rest == '-' ? 0 : -1;
                m.printf("Active sensing is turned %s\n", g.ActiveSensing ? "ON" : "OFF");
                break;
            case 'C':
                m.printf("Using Channel map file \"%s\"\n", frame::Shown(rest).c_str());
                loadMapFile(rest, g.ChannelXlate, sizeof g.ChannelXlate,
                            "Unable to open the channel map file!",
                            "Unable to load the whole channel map file!");
                // An entry of 0xFF silences its track. Other entries leave DoTracks alone, and an
                // H or L later on the line sets all 16 tracks again.
                for (int n = 0; n < 16; ++n) {
                    if (g.ChannelXlate[n] == 0xFF) g.DoTracks[n] = 0;
                }
                break;
            case 'F':
                g.ScatteredMessages = 0;
                m.printf("Will process messages in full length\n");
                break;
            case 'H':
                // H and L each write all 16 flags, so the last one given decides which tracks
                // play.
                setTracks(0, 11, -1);
                setTracks(12, 15, 0);
                m.printf("High end synth for tracks 1 - 12\n");
                break;
            case 'I':
                g.InputOnly = -1;
                m.printf("In INPUT mode only - no output performed\n");
                break;
            case 'K':
                g.keyoffset = signedOption(rest, 1);
                m.printf("Key offset by %d keys\n", g.keyoffset);
                break;
            case 'L':
                g.MicrosoftGMfmt = -1;
                setTracks(0, 11, 0);
                setTracks(12, 15, -1);
                m.printf("Low end synth for tracks 13 - 16\n");
                break;
            case 'M':
                m.printf("Using patch Map file \"%s\"\n", frame::Shown(rest).c_str());
                // The file replaces all 256 entries, and its bytes are stored as they are, without
                // the 7-bit mask of the default map.
                loadMapFile(rest, g.PatchXlate, sizeof g.PatchXlate,
                            "Unable to open the patch map file!",
                            "Unable to load the whole patch map file!");
                break;
            case 'P':
                g.UserPref = int16_t(GetValue(rest, 0));
                m.printf("User Prefers (%d) level drivers\n", g.UserPref);
                break;
            case 'R':
                g.patchoffset = signedOption(rest, 1);
                m.printf("Patch offset by %d program steps\n", g.patchoffset);
                break;
            case 'S':
                g.StatusMode = int16_t(GetValue(rest, 10));
                m.printf("Status mode = %d\n", g.StatusMode);
                break;
            case 'T':
                g.tempooffset = signedOption(rest, 10);
                m.printf("Tempo offset by %d%%\n", g.tempooffset);
                break;
            case 'V':
                g.VerboseMode = int16_t(GetValue(rest, 10));
                m.printf("Verbose level = %d\n", g.VerboseMode);
                break;
            default:
                m.printf("Unknown option - %s\n", frame::Shown(s).c_str());
                BombOut(-1);
        }
    }
    m.printf("\n");
    return 0;
}

}  // namespace skq::player
