// The entry points of the three services tables, listed once for the driver that binds them,
// the programs that show them and the tests that stand in for a device. Each list follows its
// record: the entry's name, the offset of its far pointer, and the arguments its caller pushes
// in declared order ('w' a 16-bit word, 'd' a 32-bit long or far pointer). The driver's
// entries come first; the application's callback slots after them are left null by the driver
// for the programs to fill, and the driver calls them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>

#include "records/records.h"

namespace skq {

// The most arguments an entry takes.
constexpr size_t MaxEntryArgs = 5;

enum class EntryOwner : uint8_t { Driver, Application };

struct ServicesEntry {
    std::string_view name;
    uint16_t offset;        // of the entry's far pointer in its record
    std::string_view args;  // one 'w' or 'd' per argument
    EntryOwner owner;
};

// The name and the offset both come from the record's field, so they cannot drift apart.
#define SKQ_SERVICES_ENTRY(record, field) \
    std::string_view(#field), uint16_t(offsetof(record, field))

constexpr ServicesEntry WaveEntries[] = {
    {SKQ_SERVICES_ENTRY(WaveServices, wsDeviceCheck), "wd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsPCMInfo), "wdwww", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsPlayBlock), "wd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsPlayCont), "ddd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsRecordBlock), "wd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsRecordCont), "ddd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsPauseIO), "w", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsResumeIO), "w", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsStopIO), "w", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsWavePrepare), "wwwdd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsWaveRegister), "dd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsTimerTick), "", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsGetLastError), "", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(WaveServices, wsApplPSyncCB), "wddd", EntryOwner::Application},
    {SKQ_SERVICES_ENTRY(WaveServices, wsApplRSyncCB), "wddd", EntryOwner::Application},
};

constexpr ServicesEntry MidiEntries[] = {
    {SKQ_SERVICES_ENTRY(MIDIServices, msDeviceCheck), "wd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msGlobalReset), "", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msMIDImsg), "dw", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msPollMIDI), "w", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msPreLoadPatch), "wwdd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msUnloadPatch), "ww", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msTimerTick), "", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msGetLastError), "", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(MIDIServices, msApplFreeCB), "wwdd", EntryOwner::Application},
    {SKQ_SERVICES_ENTRY(MIDIServices, msApplMIDIIn), "wwwd", EntryOwner::Application},
};

constexpr ServicesEntry VolumeEntries[] = {
    {SKQ_SERVICES_ENTRY(VolServices, vsDeviceCheck), "wd", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(VolServices, vsSetVolume), "www", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(VolServices, vsSetFieldVol), "www", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(VolServices, vsToneControl), "wwww", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(VolServices, vsFilterControl), "www", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(VolServices, vsOutputPath), "w", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(VolServices, vsResetChannel), "", EntryOwner::Driver},
    {SKQ_SERVICES_ENTRY(VolServices, vsGetLastError), "", EntryOwner::Driver},
};

#undef SKQ_SERVICES_ENTRY

// The number of the driver's entries, which lead the list.
constexpr size_t driverEntries(std::span<const ServicesEntry> entries) {
    size_t n = 0;
    while (n < entries.size() && entries[n].owner == EntryOwner::Driver) ++n;
    return n;
}

// A list is whole when its entries are the record's far pointers, one after the other from
// `first` to the end of the record, the driver's before the application's, each with an
// argument shape of at most MaxEntryArgs words and dwords.
constexpr bool coversRecord(std::span<const ServicesEntry> entries, size_t first,
                            size_t record_bytes) {
    if (first + entries.size() * sizeof(FarPtr) != record_bytes) return false;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].offset != first + k * sizeof(FarPtr)) return false;
        if (entries[k].owner == EntryOwner::Driver && k > driverEntries(entries)) return false;
        if (entries[k].args.size() > MaxEntryArgs) return false;
        for (char c : entries[k].args)
            if (c != 'w' && c != 'd') return false;
    }
    return true;
}

static_assert(coversRecord(WaveEntries, offsetof(WaveServices, wsDeviceCheck),
                           sizeof(WaveServices)));
static_assert(coversRecord(MidiEntries, offsetof(MIDIServices, msDeviceCheck),
                           sizeof(MIDIServices)));
static_assert(coversRecord(VolumeEntries, offsetof(VolServices, vsDeviceCheck),
                           sizeof(VolServices)));
static_assert(std::size(WaveEntries) == 15 && driverEntries(WaveEntries) == 13);
static_assert(std::size(MidiEntries) == 10 && driverEntries(MidiEntries) == 8);
static_assert(std::size(VolumeEntries) == 8 && driverEntries(VolumeEntries) == 8);

// The far pointer an entry holds in a copy of its record (null for an entry of another list
// that lies past the record's end).
template <class Record>
FarPtr entryPoint(const Record& record, const ServicesEntry& entry) {
    static_assert(std::is_trivially_copyable_v<Record>);
    FarPtr p;
    if (entry.offset + sizeof p > sizeof record) return p;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(&record) + entry.offset, sizeof p);
    return p;
}

}  // namespace skq
