// The records of the SKQ audio driver interface, byte for byte, and the numbers that travel in
// them or beside them: class ids, the interface version, the driver call, query and device-check
// codes. The driver writes these records and the client library reads them. They live in
// machine memory and are copied in and out with load() and store(); far pointers inside them
// are stored offset first.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "machine/far_ptr.h"
#include "machine/memory.h"
#include "records/codes.h"

// load() and store() copy raw bytes between machine memory and host structs with no byte swapping,
// so the host's own order has to be the records' order.
static_assert(std::endian::native == std::endian::little, "records are read as little-endian");

namespace skq {

#pragma pack(push, 1)

// The packing matters even where no field is misaligned: the fields end at 126, and natural
// alignment of the 32-bit members would round the size up to 128.
struct WaveInfo {
    char winame[4];
    int32_t wilength;
    int32_t wiversion;
    char wivname[32];
    char wiprod[32];
    char wichip[32];
    int8_t wiboardid;
    char wiunused[3];
    int32_t wifeatures;
    int16_t widevpref;
    int16_t wimemreq;
    int16_t witimerticks;
    int16_t wiChannels;
    int16_t wiSampleSize;
};

// Laid out like WaveInfo up to offset 112. The 14-byte library name then puts mifeatures at 126,
// which is not a multiple of four, so without the packing two pad bytes would shift the rest of
// the record.
struct MIDIInfo {
    char miname[4];
    int32_t milength;
    int32_t miversion;
    char mivname[32];
    char miprod[32];
    char michip[32];
    int8_t miboardid;
    char miunused[3];
    char milibrary[14];
    int32_t mifeatures;
    int16_t midevpref;
    int16_t mimemreq;
    int16_t mitimerticks;
    int16_t miactivetones;
};

// Shares the first 112 bytes' layout with the other two info records. The 24-byte control name
// follows, then the features at 136 and three words that end the record at 146.
struct VolInfo {
    char viname[4];
    int32_t vilength;
    int32_t viversion;
    char vivname[32];
    char viprod[32];
    char vichip[32];
    int8_t viboardid;
    char viunused[3];
    char vicname[24];
    int32_t vifeatures;
    int16_t vimin;
    int16_t vimax;
    int16_t vicross;
};

// A 12-byte head and then one of the three info records. The vendor, product and chip names and
// the board id sit at the same offsets whichever member is in use; the members part ways from
// offset 124.
struct GeneralDeviceClass {
    char gdname[4];
    int32_t gdlength;
    int16_t gdclassid;
    int16_t gdskqver;
    // The union takes the size of its largest member, VolInfo, so the whole record is 12 + 146 =
    // 158 bytes even when it holds a WaveInfo, which fills only the first 138.
    union {
        WaveInfo gdwi;
        MIDIInfo gdmi;
        VolInfo gdvi;
    } u;
};

// A 24-byte head, then 15 far pointers: 24 + 15 * 4 = 84. WaveEntries in records/services.h lists
// these pointers in the same order and checks that at compile time, so a pointer added or moved
// here must be changed there too.
struct WaveServices {
    char wsname[4];
    int32_t wslength;
    uint8_t wsfuture[16];
    FarPtr wsDeviceCheck;
    FarPtr wsPCMInfo;
    FarPtr wsPlayBlock;
    FarPtr wsPlayCont;
    FarPtr wsRecordBlock;
    FarPtr wsRecordCont;
    FarPtr wsPauseIO;
    FarPtr wsResumeIO;
    FarPtr wsStopIO;
    FarPtr wsWavePrepare;
    FarPtr wsWaveRegister;
    FarPtr wsTimerTick;
    FarPtr wsGetLastError;
    // The driver's 13 entries end at 76; this slot and the next belong to the application.
    FarPtr wsApplPSyncCB;
    FarPtr wsApplRSyncCB;
};

// The patch map pushes the pointers back to 4 + 4 + 32 + 16 = 56, so their offsets differ from
// those in the other two tables. Ten pointers bring the record to 96 bytes.
struct MIDIServices {
    char msname[4];
    int32_t mslength;
    // 256 bits, one per patch. Declared as words but addressed as bytes by patchMapByte() and
    // patchMapMask(): patch 0 is bit 0x80 of the first byte, which is 0x0080 in the first word,
    // not 0x8000.
    uint16_t mspatches[16];
    uint8_t msfuture[16];
    FarPtr msDeviceCheck;
    FarPtr msGlobalReset;
    FarPtr msMIDImsg;
    FarPtr msPollMIDI;
    FarPtr msPreLoadPatch;
    FarPtr msUnloadPatch;
    FarPtr msTimerTick;
    FarPtr msGetLastError;
    // The application's two slots, at 88 and 92, after the driver's eight entries.
    FarPtr msApplFreeCB;
    FarPtr msApplMIDIIn;
};

// The same 24-byte head as WaveServices, then eight far pointers, all of them the driver's: 24 + 8
// * 4 = 56.
struct VolServices {
    char vsname[4];
    int32_t vslength;
    uint8_t vsfuture[16];
    FarPtr vsDeviceCheck;
    FarPtr vsSetVolume;
    FarPtr vsSetFieldVol;
    FarPtr vsToneControl;
    FarPtr vsFilterControl;
    FarPtr vsOutputPath;
    FarPtr vsResetChannel;
    FarPtr vsGetLastError;
};

#pragma pack(pop)

static_assert(sizeof(FarPtr) == 4);
// These checks pin the layout at compile time, so an inserted, resized or reordered field stops
// the build instead of silently shifting what the other side reads.
static_assert(sizeof(WaveInfo) == 126);
static_assert(offsetof(WaveInfo, wivname) == 12 && offsetof(WaveInfo, wiprod) == 44);
static_assert(offsetof(WaveInfo, wichip) == 76 && offsetof(WaveInfo, wiboardid) == 108);
static_assert(offsetof(WaveInfo, wifeatures) == 112 && offsetof(WaveInfo, widevpref) == 116);
static_assert(offsetof(WaveInfo, wimemreq) == 118 && offsetof(WaveInfo, witimerticks) == 120);
static_assert(offsetof(WaveInfo, wiChannels) == 122 && offsetof(WaveInfo, wiSampleSize) == 124);
static_assert(sizeof(MIDIInfo) == 138);
static_assert(offsetof(MIDIInfo, milibrary) == 112 && offsetof(MIDIInfo, mifeatures) == 126);
static_assert(offsetof(MIDIInfo, midevpref) == 130 && offsetof(MIDIInfo, mimemreq) == 132);
static_assert(offsetof(MIDIInfo, mitimerticks) == 134 && offsetof(MIDIInfo, miactivetones) == 136);
static_assert(sizeof(VolInfo) == 146);
static_assert(offsetof(VolInfo, vicname) == 112 && offsetof(VolInfo, vifeatures) == 136);
static_assert(offsetof(VolInfo, vimin) == 140 && offsetof(VolInfo, vimax) == 142);
static_assert(offsetof(VolInfo, vicross) == 144);
static_assert(sizeof(GeneralDeviceClass) == 158);
static_assert(offsetof(GeneralDeviceClass, gdclassid) == 8);
static_assert(offsetof(GeneralDeviceClass, gdskqver) == 10);
static_assert(offsetof(GeneralDeviceClass, u) == 12);
// Offsets in the whole record are 12 higher than in the info record itself: wivname is at 12 there
// and at 24 here.
static_assert(offsetof(GeneralDeviceClass, u.gdwi.wivname) == 24);
static_assert(offsetof(GeneralDeviceClass, u.gdwi.wiprod) == 56);
static_assert(offsetof(GeneralDeviceClass, u.gdwi.wichip) == 88);
static_assert(offsetof(GeneralDeviceClass, u.gdwi.wiboardid) == 120);
static_assert(offsetof(GeneralDeviceClass, u.gdmi.milibrary) == 124);
static_assert(offsetof(GeneralDeviceClass, u.gdwi.widevpref) == 128);
static_assert(offsetof(GeneralDeviceClass, u.gdwi.witimerticks) == 132);
static_assert(offsetof(GeneralDeviceClass, u.gdmi.midevpref) == 142);
static_assert(offsetof(GeneralDeviceClass, u.gdmi.mimemreq) == 144);
static_assert(offsetof(GeneralDeviceClass, u.gdmi.mitimerticks) == 146);
static_assert(offsetof(GeneralDeviceClass, u.gdmi.miactivetones) == 148);
static_assert(sizeof(WaveServices) == 84);
static_assert(offsetof(WaveServices, wsDeviceCheck) == 24 &&
              offsetof(WaveServices, wsTimerTick) == 68);
static_assert(offsetof(WaveServices, wsGetLastError) == 72);
static_assert(offsetof(WaveServices, wsApplRSyncCB) == 80);
static_assert(sizeof(MIDIServices) == 96);
static_assert(offsetof(MIDIServices, mspatches) == 8 && offsetof(MIDIServices, msfuture) == 40);
static_assert(offsetof(MIDIServices, msDeviceCheck) == 56 &&
              offsetof(MIDIServices, msMIDImsg) == 64);
static_assert(offsetof(MIDIServices, msPreLoadPatch) == 72 &&
              offsetof(MIDIServices, msTimerTick) == 80);
static_assert(offsetof(MIDIServices, msApplFreeCB) == 88 &&
              offsetof(MIDIServices, msApplMIDIIn) == 92);
static_assert(sizeof(VolServices) == 56);
static_assert(offsetof(VolServices, vsDeviceCheck) == 24 &&
              offsetof(VolServices, vsGetLastError) == 52);
// load() and store() copy bytes without running constructors, which is only defined for trivially
// copyable types.
static_assert(std::is_trivially_copyable_v<GeneralDeviceClass>);

// The longest text each text field holds with a closing zero after it: the vendor, product and
// chip names (alike in the three records), the patch library's file name, the control name.
constexpr size_t NameTextChars = sizeof(WaveInfo::wivname) - 1;
constexpr size_t LibraryTextChars = sizeof(MIDIInfo::milibrary) - 1;
constexpr size_t ControlTextChars = sizeof(VolInfo::vicname) - 1;
// NameTextChars is taken from one field but stands for nine, so the other eight must keep the same
// size.
static_assert(sizeof(WaveInfo::wiprod) == sizeof(WaveInfo::wivname) &&
              sizeof(WaveInfo::wichip) == sizeof(WaveInfo::wivname));
static_assert(sizeof(MIDIInfo::mivname) == sizeof(WaveInfo::wivname) &&
              sizeof(MIDIInfo::miprod) == sizeof(WaveInfo::wivname) &&
              sizeof(MIDIInfo::michip) == sizeof(WaveInfo::wivname));
static_assert(sizeof(VolInfo::vivname) == sizeof(WaveInfo::wivname) &&
              sizeof(VolInfo::viprod) == sizeof(WaveInfo::wivname) &&
              sizeof(VolInfo::vichip) == sizeof(WaveInfo::wivname));
static_assert(NameTextChars == 31 && LibraryTextChars == 13 && ControlTextChars == 23);

// Copy a record out of or into memory.
template <class T>
T load(const Memory& memory, FarPtr p) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    // Fills the whole local copy, which starts out uninitialised. Copying bytes also means that p
    // needs no particular alignment.
    memory.readBytes(p, {reinterpret_cast<uint8_t*>(&value), sizeof value});
    return value;
}
template <class T>
void store(Memory& memory, FarPtr p, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    // Writes sizeof value bytes whatever the record holds: a GeneralDeviceClass takes 158 bytes at
    // p even for a wave device, so the target buffer must have that room.
    memory.writeBytes(p, {reinterpret_cast<const uint8_t*>(&value), sizeof value});
}

// Patch p is loaded when bit 0x80 >> (p % 8) of byte p / 8 of mspatches is set.
constexpr int patchMapByte(int patch) {
    // Patch 10 is in byte 1. Callers keep patch within 0 to 255, the range that the 32 bytes of
    // mspatches cover.
    return patch / 8;
}
constexpr uint8_t patchMapMask(int patch) {
    // The highest bit comes first: patch 0 gives 0x80, patch 7 gives 0x01, and patch 10 gives 0x80
    // >> 2 = 0x20.
    return uint8_t(0x80 >> (patch % 8));
}

}  // namespace skq
