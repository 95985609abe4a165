// DEVRANK's device report: the one-line, long and verbose listings of a device, its info
// record with the decoded feature bits, its services table with the device checks (the device
// is opened for a moment) and the records of the volume device attached to it.
#include <cstddef>
#include <string>

#include "guest/devrank/devrank.h"
#include "machine/machine.h"
#include "records/services.h"

namespace skq::devrank {

namespace {

// Formats take host types: 16-bit fields shown with %x show their 16 bits, %lx shows 32.
unsigned hex16(int16_t v) {
    // Going through uint16_t stops sign extension: -1 prints as ffff, not ffffffff.
    return static_cast<uint16_t>(v);
}
unsigned long hex32(int32_t v) {
    // unsigned long may have 64 bits on the host, where a negative value converted directly would
    // print sixteen digits. Through uint32_t, -1 stays ffffffff.
    return static_cast<uint32_t>(v);
}
unsigned long hex32(uint32_t v) {
    return v;
}

// Text fields end at their first NUL or at the end of the field.
template <size_t N>
std::string text(const char (&field)[N]) {
    // The field size bounds the search, so a name that fills its field without a NUL is still read
    // correctly.
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string(field, n);
}

// Name tags are always four characters, printed as they are.
template <size_t N>
void printTag(const char* label, const char (&tag)[N]) {
    // The format below prints exactly four characters, so a tag field of another size is refused
    // at compile time.
    static_assert(N == 4);
    machine().printf("%s%c%c%c%c\n", label, tag[0], tag[1], tag[2], tag[3]);
}

// One entry of a services table with its far address, the name padded to the column.
template <class Record>
void printEntry(const Record& table, const ServicesEntry& entry) {
    // The name is printed with an explicit length, so it needs no closing NUL; the address is
    // shown as segment:offset in hex.
    const FarPtr p = entryPoint(table, entry);
    machine().printf("    %-16.*s= %x:%x\n", int(entry.name.size()), entry.name.data(),
                     unsigned(p.seg), unsigned(p.off));
}

// Calls the device check routine at a far address in the machine, with a 16-bit code followed by a
// 32-bit value. The entry comes from a services table, so it is used while the device is still
// open.
uint32_t deviceCheck(FarPtr entry, int16_t code, uint32_t value) {
    return machine().farCall(entry, {Arg::word(code), Arg::dword(value)});
}

// A line is printed when its field shares at least one bit with the mask; the bits need not all be
// set.
struct FeatureLine {
    uint32_t mask;
    const char* line;
};

// Each fixed rate takes five bits in turn, so features of 0x21 report mono playback at 8000hz and
// at 11025hz. The last mask covers four bits, and any one of them prints the variable rate line.
constexpr FeatureLine RateFeatures[] = {
    {0x1, "    Supports 8000hz Mono Playback.\n"},
    {0x2, "    Supports 8000hz Mono Record.\n"},
    {0x4, "    Supports 8000hz Stereo Record.\n"},
    {0x8, "    Supports 8000hz Stereo Playback.\n"},
    {0x10, "    Supports 8000hz Full Duplex Play/Record.\n"},
    {0x20, "    Supports 11025hz Mono Playback.\n"},
    {0x40, "    Supports 11025hz Mono Record.\n"},
    {0x80, "    Supports 11025hz Stereo Record.\n"},
    {0x100, "    Supports 11025hz Stereo Playback.\n"},
    {0x200, "    Supports 11025hz Full Duplex Play/Record.\n"},
    {0x400, "    Supports 22050hz Mono Playback.\n"},
    {0x800, "    Supports 22050hz Mono Record.\n"},
    {0x1000, "    Supports 22050hz Stereo Record.\n"},
    {0x2000, "    Supports 22050hz Stereo Playback.\n"},
    {0x4000, "    Supports 22050hz Full Duplex Play/Record.\n"},
    {0x8000, "    Supports 44100hz Mono Playback.\n"},
    {0x10000, "    Supports 44100hz Mono Record.\n"},
    {0x20000, "    Supports 44100hz Stereo Record.\n"},
    {0x40000, "    Supports 44100hz Stereo Playback.\n"},
    {0x80000, "    Supports 44100hz Full Duplex Play/Record.\n"},
    {0xF0000000, "    Supports Variable Sample Rates\n"},
};

// The low hex digit holds playback and the next one record: 0x0013 reports 8 and 16 bit playback
// and 8 bit record.
constexpr FeatureLine SampleFormats[] = {
    {0x0001, "    Supports 8 bit PCM playback\n"},
    {0x0010, "    Supports 8 bit PCM record\n"},
    {0x0002, "    Supports 16 bit PCM playback\n"},
    {0x0020, "    Supports 16 bit PCM record\n"},
};

void printWaveInfo(const WaveInfo& wi) {
    Machine& m = machine();
    printTag("    char winame[4]   = ", wi.winame);
    m.printf("    long wilength    = %lx\n", hex32(wi.wilength));
    m.printf("    long wifeatures  = %lx\n", hex32(wi.wifeatures));
    m.printf("    int  wimemreq    = %x\n", hex16(wi.wimemreq));
    m.printf("    int  witimerticks= %x\n", hex16(wi.witimerticks));
    m.printf("    int  wiChannels  = %x\n", hex16(wi.wiChannels));
    m.printf("    int  wiSampleSize= %x\n\n", hex16(wi.wiSampleSize));
    for (const auto& f : RateFeatures)
        if (static_cast<uint32_t>(wi.wifeatures) & f.mask) m.printf("%s", f.line);
    for (const auto& f : SampleFormats)
        if (static_cast<uint16_t>(wi.wiSampleSize) & f.mask) m.printf("%s", f.line);
}

void printMIDIInfo(const MIDIInfo& mi) {
    Machine& m = machine();
    printTag("    char miname[4]   = ", mi.miname);
    m.printf("    long milength    = %lx\n", hex32(mi.milength));
    m.printf("    long milibrary   = %s\n", text(mi.milibrary).c_str());
    m.printf("    long mifeatures  = %lx\n", hex32(mi.mifeatures));
    m.printf("    int  mimemreq    = %x\n", hex16(mi.mimemreq));
    m.printf("    int  mitimerticks= %x\n", hex16(mi.mitimerticks));
    m.printf("    int  miactivetons= %x\n", hex16(mi.miactivetones));
}

void printVolInfo(const VolInfo& vi) {
    Machine& m = machine();
    printTag("    char viname[4]   = ", vi.viname);
    m.printf("    long vilength    = %lx\n", hex32(vi.vilength));
    m.printf("    long vicname     = %s\n", text(vi.vicname).c_str());
    m.printf("    long vifeatures  = %lx\n", hex32(vi.vifeatures));
    m.printf("    int  vimin       = %x\n", hex16(vi.vimin));
    m.printf("    int  vimax       = %x\n", hex16(vi.vimax));
    m.printf("    int  vicross     = %x\n", hex16(vi.vicross));
}

// The three name lines and the board id line shared by the long forms.
using NameField = decltype(WaveInfo::wivname);
void printNames(const NameField& vendor, const NameField& product, const NameField& chip,
                int8_t board_id) {
    Machine& m = machine();
    m.printf("    %s\n", text(vendor).c_str());
    m.printf("    %s\n", text(product).c_str());
    m.printf("    %s\n", text(chip).c_str());
    // The board id is a signed byte and is widened with its sign, so -1 prints as ffffffff.
    m.printf("    %lx\n", hex32(int32_t(board_id)));
}

// Open the verbose wave or MIDI device for a moment and print the table its driver builds.
// The block is cut from `services`; a device that needs more room gets a block of its own,
// given back after the close, so the driver never writes past a buffer.
void showServices(int16_t classid, int16_t handle, const GeneralDeviceClass& rec, FarPtr block) {
    Machine& m = machine();
    const bool wave = classid == DEVCLASS_WAVE;
    const char* kind = wave ? "WAVE" : "MIDI";
    // The memory need is a 16-bit field read as unsigned. Through uint16_t, 0x9000 means 36864
    // bytes; taken as signed it would widen to a huge number and the request would be wrong.
    const uint32_t need = static_cast<uint16_t>(wave ? rec.u.gdwi.wimemreq : rec.u.gdmi.mimemreq);
    // block starts a little way into services, at the next paragraph, so the room is less than the
    // full 4096 bytes. With services at 2000:0013 the block is at 2002:0000, 13 bytes further on,
    // which leaves 4083.
    const uint32_t room = globals().services.linear().value + ServicesBytes - block.linear().value;

    // Stays null while the shared buffer is large enough; this is what decides at the end whether
    // there is anything to free.
    FarPtr own;
    if (need > room) {
        own = AllocateBuffer(int32_t(need));
        if (own.isNull()) {
            m.printf(
                "This %s device needs %lu bytes to be opened, which cannot be had; "
                "its services cannot be displayed.\n",
                kind, static_cast<unsigned long>(need));
            return;
        }
        block = own;
    }
    // The open fills block with the services table. A null answer means there is no table to read,
    // and no close is made for it.
    FarPtr table = TALMOOpenADevice(handle, 0, block);
    if (table.isNull()) {
        m.printf("This %s device is opened, thus cannot be displayed.\n", kind);
    } else {
        if (wave)
            PrintWaveServices(block);
        else
            PrintMIDIServices(block);
        // The table is printed before this close because the print functions also call into the
        // device. The block is freed only afterwards, since the driver works in it while the
        // device is open.
        TALMOCloseDevice(handle);
    }
    // Reached after a refused open too, so an own block is given back on both paths.
    if (!own.isNull()) FreeBuffer(own);
}

}  // namespace

FarPtr NewAddress(FarPtr p) {
    // Moves to the start of a later paragraph and makes the offset 0. The + 1 applies even when
    // the offset is already a multiple of 16, so between 1 and 16 bytes are skipped: 2000:0010
    // becomes 2002:0000.
    return FarPtr(static_cast<uint16_t>(p.seg + (p.off >> 4) + 1), 0);
}

// Prints one device in one of three forms. The short form is a single line, L gives the long form
// for each device reported, and V gives the verbose form for the one matching handle. Wave and
// MIDI devices in the longer forms are followed by their attached volume records.
int16_t PrintGeneralDeviceInfo(FarPtr gdcp, int16_t handle) {
    Machine& m = machine();
    const auto rec = load<GeneralDeviceClass>(gdcp);
    const unsigned h = hex16(handle);
    const bool verbose = globals().Verbose == handle;
    FarPtr block;

    if (verbose) {
        // Packs the four characters with the first in the lowest byte, so "WAVE" prints as
        // 45564157. The uint8_t casts keep a character above 127 from spreading its sign over the
        // higher bytes.
        uint32_t name = uint32_t(uint8_t(rec.gdname[0])) | uint32_t(uint8_t(rec.gdname[1])) << 8 |
                        uint32_t(uint8_t(rec.gdname[2])) << 16 |
                        uint32_t(uint8_t(rec.gdname[3])) << 24;
        m.printf("\n   %s General Device Class:\n\n", text(rec.u.gdwi.wivname).c_str());
        m.printf("    char gdname[4]  = %lx\n", hex32(name));
        m.printf("    long gdlength   = %lx\n", hex32(rec.gdlength));
        m.printf("    int  gdclassid  = %x\n", hex16(rec.gdclassid));
        m.printf("    int  gdskqver   = %x\n", hex16(rec.gdskqver));
        // No line end here: these spaces indent the class line that the switch prints next.
        m.printf("    ");
        // Only the verbose form opens the device, so block stays null in the other forms and is
        // not used there.
        block = NewAddress(globals().services);
    }

    const bool long_form = globals().Listing != 0 || verbose;
    // The address of the class record inside the general one, in machine memory, as
    // PrintSpecificDeviceInfo loads the record itself from a far address.
    const FarPtr info = gdcp + int32_t(offsetof(GeneralDeviceClass, u));
    switch (rec.gdclassid) {
        case DEVCLASS_WAVE:
            if (!long_form) {
                m.printf("WAVE device Class (handle=%x,pref=%d) %s\n", h, rec.u.gdwi.widevpref,
                         text(rec.u.gdwi.wiprod).c_str());
                // The short form stops here, so the driver is not asked about attached volumes.
                return 0;
            }
            m.printf("WAVE device Class (handle=%x)\n", h);
            printNames(rec.u.gdwi.wivname, rec.u.gdwi.wiprod, rec.u.gdwi.wichip,
                       rec.u.gdwi.wiboardid);
            m.printf("    %d preference\n\n", rec.u.gdwi.widevpref);
            break;
        case DEVCLASS_MIDI:
            if (!long_form) {
                m.printf("MIDI device Class (handle=%x,pref=%d) %s\n", h, rec.u.gdmi.midevpref,
                         text(rec.u.gdmi.miprod).c_str());
                return 0;
            }
            m.printf("MIDI device Class (handle=%x)\n", h);
            printNames(rec.u.gdmi.mivname, rec.u.gdmi.miprod, rec.u.gdmi.michip,
                       rec.u.gdmi.miboardid);
            m.printf("\n");
            m.printf("    %d preference\n\n", rec.u.gdmi.midevpref);
            break;
        case DEVCLASS_VOLUME:
            if (!long_form) {
                m.printf("VOLUME device Class (handle=%x,no preferences) %s\n", h,
                         text(rec.u.gdvi.viprod).c_str());
                return 0;
            }
            m.printf("VOLUME device Class (handle=%x)\n", h);
            printNames(rec.u.gdvi.vivname, rec.u.gdvi.viprod, rec.u.gdvi.vichip,
                       rec.u.gdvi.viboardid);
            m.printf("\n");
            if (verbose) PrintSpecificDeviceInfo(DEVCLASS_VOLUME, info);
            // A volume device is complete at this point: the steps after the switch open a device
            // or look up its attached volume, and are for wave and MIDI devices only.
            return 0;
        default:
            m.printf("Invalid, or unknown device class! (handle=%x)\n", h);
            return 0;
    }

    if (verbose) {
        PrintSpecificDeviceInfo(rec.gdclassid, info);
        // rec supplies the memory need, and block is the paragraph-aligned part of services chosen
        // above.
        showServices(rec.gdclassid, handle, rec, block);
    }
    PrintAttachedVolumes(handle);
    return 0;
}

// Takes the address of a wave, MIDI or volume info record, not of a whole general record. It
// serves both the record inside a device's general record and the one the driver returns for an
// attached volume, so classid must match what the address holds.
int16_t PrintSpecificDeviceInfo(int16_t classid, FarPtr record) {
    switch (classid) {
        case DEVCLASS_WAVE:
            printWaveInfo(load<WaveInfo>(record));
            break;
        case DEVCLASS_MIDI:
            printMIDIInfo(load<MIDIInfo>(record));
            break;
        case DEVCLASS_VOLUME:
            printVolInfo(load<VolInfo>(record));
            break;
        default:
            machine().printf("Invalid, or unknown device class!\n");
            break;
    }
    machine().printf("\n");
    return 0;
}

int16_t PrintAttachedVolumes(int16_t handle) {
    // The driver is first asked whether there is a record, and only then given a buffer for it.
    // The info record and the services table are checked separately, so a device may show one,
    // both or neither.
    if (TALMOQueryDevice(handle, QC_HAS_VOLINFO, 0) != 0) {
        uint32_t info = TALMOQueryDevice(handle, QC_VOLINFO, globals().volinf.toDword());
        // The record is read at the address the driver answers with, not assumed to be at volinf;
        // 0 means there is nothing to print.
        if (info != 0) PrintSpecificDeviceInfo(DEVCLASS_VOLUME, FarPtr::fromDword(info));
    }
    if (TALMOQueryDevice(handle, QC_HAS_VOLSERVICES, 0) != 0) {
        uint32_t table = TALMOQueryDevice(handle, QC_VOLSERVICES, globals().volsrv.toDword());
        if (table != 0) PrintVolServices(FarPtr::fromDword(table));
    }
    return 0;
}

// The table must belong to an open device: after the entries are listed from a host copy, the
// device check routine is called in the machine.
int16_t PrintWaveServices(FarPtr table) {
    Machine& m = machine();
    const auto ws = load<WaveServices>(table);
    m.printf("    Wave Services:\n");
    printTag("    char wsname[4]  = ", ws.wsname);
    m.printf("    long wslength   = %lx\n", hex32(ws.wslength));
    // One entry, wsWaveRegister, is left out of the listing.
    for (const ServicesEntry& e : WaveEntries)
        if (e.offset != offsetof(WaveServices, wsWaveRegister)) printEntry(ws, e);
    const FarPtr dc = ws.wsDeviceCheck;
    m.printf("    DC: DMA/IRQ    = %lx\n", hex32(deviceCheck(dc, DC_DMAIRQ, 0)));
    m.printf("    DC: IO address = %lx\n", hex32(deviceCheck(dc, DC_IOADDRESS, 0)));
    m.printf("    DC: MEM address= %lx\n", hex32(deviceCheck(dc, DC_MEMADDRESS, 0)));
    m.printf("    DC: MEM free   = %lx\n", hex32(deviceCheck(dc, DC_MEMFREE, 0)));
    m.printf("    DC: block size = %lx\n", hex32(deviceCheck(dc, DC_BLOCKSIZE, 0)));
    m.printf("\n");
    return 0;
}

// Like the wave listing, this needs the device open, here for the patch map as well as for the
// device checks.
int16_t PrintMIDIServices(FarPtr table) {
    Machine& m = machine();
    const auto ms = load<MIDIServices>(table);
    m.printf("    MIDI Services:\n");
    printTag("    char msname[4]  = ", ms.msname);
    m.printf("    long mslength   = %lx\n", hex32(ms.mslength));
    for (const ServicesEntry& e : MidiEntries)
        if (e.offset != offsetof(MIDIServices, msPollMIDI) &&
            e.offset != offsetof(MIDIServices, msUnloadPatch))
            printEntry(ms, e);
    // The driver keeps the patch map current while the device is open: read it afresh.
    const FarPtr patches = table + int32_t(offsetof(MIDIServices, mspatches));
    // Sixteen 16-bit words, two bytes apart, with the index shown in hex: mspatches[A] is read 20
    // bytes after the start of the map.
    for (int i = 0; i < 16; ++i)
        m.printf("    mspatches[%X]     = %x\n", unsigned(i),
                 unsigned(m.memory().read16(patches + 2 * i)));
    m.printf("\n");
    const FarPtr dc = ms.msDeviceCheck;
    m.printf("    DC: tones      = %lx\n", hex32(deviceCheck(dc, DC_TONES, 0)));
    m.printf("    DC: patch type = %lx\n", hex32(deviceCheck(dc, DC_PATCHTYPE, 0)));
    m.printf("    DC: preference = %lx\n", hex32(deviceCheck(dc, DC_PREFERENCE, 0xFFFFFFFFu)));
    m.printf("    DC: unused     = %lx\n", hex32(deviceCheck(dc, DC_UNUSED, 2)));
    m.printf("    DC: fifo sizes = %lx\n", hex32(deviceCheck(dc, DC_FIFOSIZES, 0)));
    m.printf("    DC: DMA/IRQ    = %lx\n", hex32(deviceCheck(dc, DC_DMAIRQ, 0)));
    m.printf("    DC: I/O address= %lx\n", hex32(deviceCheck(dc, DC_IOADDRESS, 0)));
    m.printf("    DC: mem address= %lx\n", hex32(deviceCheck(dc, DC_MEMADDRESS, 0)));
    m.printf("    DC: mem free   = %lx\n", hex32(deviceCheck(dc, DC_MEMFREE, 0)));
    m.printf("\n");
    return 0;
}

// Prints the entry addresses without calling any of them, so unlike the wave and MIDI listings it
// does not need the device opened first.
int16_t PrintVolServices(FarPtr table) {
    Machine& m = machine();
    const auto vs = load<VolServices>(table);
    m.printf("    Volume Services:\n");
    printTag("    char vsname[4]  = ", vs.vsname);
    m.printf("    long vslength   = %lx\n", hex32(vs.vslength));
    for (const ServicesEntry& e : VolumeEntries) printEntry(vs, e);
    m.printf("\n");
    return 0;
}

}  // namespace skq::devrank
