// tuneplay's globals and routines, shared by its modules.
#pragma once
#include <cstdint>

#include "guest/talmo/talmo.h"
#include "machine/far_ptr.h"
#include "guest/frame/frame.h"

namespace skq::player {

constexpr int16_t VersionControl = 0x0100;
constexpr int16_t SystemTimerHandle = 254;
constexpr int16_t SongTimerHandle = 255;
constexpr int MaxTracks = 32;

// ---- Settings of the command line ----
extern const char* MIDFileName;
extern int16_t ActiveSensing;
extern int16_t ScatteredMessages;
extern int8_t DoTracks[16];
extern int16_t InputOnly;
extern int16_t keyoffset;
extern int16_t MicrosoftGMfmt;
extern uint8_t PatchXlate[256];
extern int16_t UserPref;
extern int16_t patchoffset;
extern int16_t StatusMode;
extern int16_t tempooffset;
extern int16_t VerboseMode;
extern uint8_t ChannelXlate[16];

int16_t CommandLine(int argc, char** argv);
int32_t GetValue(const char* s, int32_t orig);
void GiveHelps();

// ---- Exit ----
extern const frame::Program Tuneplay;  // the banner's texts and what DoExit undoes
[[noreturn]] void DoExit(int16_t cc);
[[noreturn]] void BombOut(int16_t code);

// ---- Device setup and main loop ----
extern int16_t hMIDI;
extern GeneralDeviceClass gdc;  // host copy of the record the query filled
extern FarPtr gdcAddress;       // where the query wrote it, in the program's data
extern FarPtr msv;              // the open device's MIDIServices, null until open
extern FarPtr memptr;
extern FarPtr midptr;
extern int16_t DriverError;
extern volatile int16_t CallBackOccured;
extern volatile int16_t SystemMsgTick;
extern FarPtr activemsg;  // the one-byte Active Sensing message, in the program's data

int16_t OpenTheDriver(int16_t pref);
void KeepActive();
void AllNotesOff();
// The program, run by main once the resident driver is installed; it ends through DoExit.
int PlayerMain(int argc, char** argv);

// Every module-level value of the player back to how the process starts, so that PlayerMain can
// run again in the same process on a fresh machine (in-process runs such as the fuzz targets).
void ResetState();
// The same for one module each (ResetState calls them all).
void ResetCommandLine();
void ResetDisplay();
void ResetInterpreter();
void ResetLoader();
void ResetMonitor();
void ResetOutput();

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

extern MIDIHeader mhdr;
extern TrackState mtrk[MaxTracks];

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
extern int32_t micros;
extern int16_t sigdenom;
extern int16_t SongTimerSet;  // flag: SetSongTempo has registered the song timer at least once
extern uint8_t running[MaxTracks];  // the running status of each track of mtrk; 0 for none
int16_t ProcessMidiMsg(TrackState* t);
// A track whose data end inside an event ends there, with a warning line.
void EndCutTrack(TrackState* t);
void SystemMessage(uint16_t status, TrackState* t);
void SetSongTempo(int32_t us, int16_t denom);
int16_t PatchIsLoaded(int16_t n);

// ---- Message output and trace ----
extern int16_t msgsent;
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
