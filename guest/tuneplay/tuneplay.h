// tuneplay's globals and routines, shared by its modules.
#pragma once
#include <cstdint>

#include "guest/frame/frame.h"
#include "guest/talmo/talmo.h"
#include "machine/far_ptr.h"
#include "machine/layout.h"
#include "records/limits.h"

namespace skq::player {

constexpr int16_t VersionControl = SKQ_VERSION;
constexpr int16_t SystemTimerHandle = 254;
constexpr int16_t SongTimerHandle = 255;

// ---- Song file ----
#pragma pack(push, 1)
struct MIDIHeader {
    char fileid[4];
    int32_t flen;
    int16_t ftype;
    int16_t ftracks;
    int16_t fdiv;
};
struct ChunkHeader {
    char fileid[4];
    int32_t flen;
};
#pragma pack(pop)
static_assert(sizeof(MIDIHeader) == 14 && sizeof(ChunkHeader) == 8);

struct TrackState {
    ChunkHeader mt;
    int16_t tnum;
    int32_t delta;
    FarPtr p;  // next unread byte of the track in the song buffer
};

// The input monitor's first cell: row 3, column 0.
constexpr uint16_t MonitorStart = 0x01E0;

// ---- The player's globals ----
//
// One record per machine, made as at program start the first time that machine runs the
// player, so a fresh machine is a fresh program.
struct Globals {
    // Settings of the command line.
    const char* MIDFileName = nullptr;
    int16_t ActiveSensing = -1;
    int16_t ScatteredMessages = -1;
    int8_t DoTracks[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int16_t InputOnly = 0;
    int16_t keyoffset = 0;
    int16_t MicrosoftGMfmt = 0;
    uint8_t PatchXlate[256] = {};
    int16_t UserPref = 0;
    int16_t patchoffset = 0;
    int16_t StatusMode = 0;
    int16_t tempooffset = 0;
    int16_t VerboseMode = 0;
    uint8_t ChannelXlate[16] = {};

    // Device setup and main loop.
    int16_t hMIDI = 0;
    GeneralDeviceClass gdc{};  // host copy of the record the query filled
    FarPtr gdcAddress;         // where the query wrote it, in the program's data
    FarPtr msv;                // the open device's MIDIServices, null until open
    FarPtr memptr;
    FarPtr midptr;
    int16_t DriverError = 0;
    volatile int16_t CallBackOccured = 0;  // counted by the song timer's callback
    volatile int16_t SystemMsgTick = 0;    // counted by the system timer's callback
    FarPtr activemsg;  // the one-byte Active Sensing message, in the program's data
    // The All Notes Off message and the device's patch library name (always with its
    // terminating zero), in the program's data.
    FarPtr allnotes;
    FarPtr library;
    // Key bytes: after a 0 comes the scan code of an extended key, which is read on its own but
    // never taken for one of the player's keys.
    bool extendedPending = false;

    // Song file.
    alignas(4) MIDIHeader mhdr{};  // its fields at their natural alignment, as a global had them
    TrackState mtrk[MaxTracks] = {};
    uint16_t rfile = 0;       // DOS handle of the song file's stream
    uint32_t songRoom = 0;    // bytes of the song buffer from midptr to its end
    bool hugeLayout = false;  // tracks laid out across segments in a buffer of their own
    int16_t thistrk = 0;      // the next track number to hand out
    // In the huge layout, the linear address just past each track of mtrk; 0 in the standard one.
    uint32_t trackEnd[MaxTracks] = {};

    // Event interpreter and tempo.
    int32_t micros = 500000;
    int16_t sigdenom = 2;
    int16_t SongTimerSet = 0;         // SetSongTempo has registered the song timer at least once
    uint8_t running[MaxTracks] = {};  // the running status of each track of mtrk; 0 for none
    uint8_t sparerunning = 0;         // the one running status of track states held elsewhere

    // Message output and trace.
    int16_t msgsent = 0;
    uint8_t lastmsg = 0;  // status byte of the output running status
    int16_t toggle = 0;   // alternates while ScatteredMessages is on
    uint16_t col = 0;     // bytes dumped at level 1, for the 16-per-line layout

    // Status display and input monitor.
    int16_t cbcnt = 0;                                  // song timer ticks shown at row 1
    char str[5] = {};                                   // the text of the last byte shown
    FarPtr vidptr{layout::VideoSegment, MonitorStart};  // the cell of the next entry
};

// The globals of the player in the process's machine.
Globals& globals();

// ---- Command line ----
int16_t CommandLine(int argc, char** argv);
int32_t GetValue(const char* s, int32_t orig);
void GiveHelps();

// ---- Exit ----
extern const frame::Program Tuneplay;  // the banner's texts and what DoExit undoes
[[noreturn]] void DoExit(int16_t cc);
[[noreturn]] void BombOut(int16_t code);

// ---- Device setup and main loop ----
int16_t OpenTheDriver(int16_t pref);
void KeepActive();
void AllNotesOff();
// The program, run by main once the resident driver is installed; it ends through DoExit.
int PlayerMain(int argc, char** argv);

// ---- Song file ----
int16_t LoadMIDIFile();
void LoadMIDITrack(TrackState* t);
void LoadTracks();  // the track loading sequence
int32_t ReadVariable(TrackState* t);
// ReadVariable for playing: a quantity of more than 4 bytes is a broken stream, which ends the
// program; so every wait and length is below 2^28 and never negative. False when the end of
// the track cuts the quantity short: the track has then ended, with its warning.
bool ReadQuantity(TrackState* t, int32_t& value);
uint16_t swapdw(uint16_t v);
uint32_t swapdd(uint32_t v);

// ---- Event interpreter and tempo ----
int16_t ProcessMidiMsg(TrackState* t);
// A track whose data end inside an event ends there, with a warning line.
void EndCutTrack(TrackState* t);
void SystemMessage(uint16_t status, TrackState* t);
void SetSongTempo(int32_t us, int16_t denom);
int16_t PatchIsLoaded(int16_t n);

// ---- Message output and trace ----
void OutputMidiMsg(FarPtr m, int16_t l);
int16_t PrintMsg(int16_t level, FarPtr m, int16_t n);

// ---- Input monitor and status display ----
void ReportCallBack();
void DumpSomeInfo();
// OurMIDIReceiver, OurTimerCallBack and OurSystemMSGCallBack are far routines bound in the
// program's code segment; these give their far addresses.
FarPtr OurMIDIReceiverAddress();
FarPtr OurTimerCallBackAddress();
FarPtr OurSystemMSGCallBackAddress();

}  // namespace skq::player
