// The resident driver: INT 10h function 4F13h (find, query, open, close) over the configured
// devices, and the far entry points of their services tables in segment C800h.
//
// Entry addresses: the device with configuration index i owns the 64 bytes at
// C800:0010 + i*40h; its services table entries take the words 0, 1, 2 ... of that range in
// table order, the entries of its volume services table the words from 16 on. C800:0000 is the
// interrupt handler.
//
// Lifetime: the interrupt handler bound in the machine holds the driver, so the driver lives as
// long as the machine's routines. A machine that is dropped without its shutdown (a test's
// resetMachine) takes the driver with it; the driver then finishes its outputs and lets go of
// its locks without touching the machine again.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "config/input_script.h"
#include "devices/backends.h"
#include "driver/driver.h"
#include "driver/file_lock.h"
#include "driver/midi_service.h"
#include "driver/preferences.h"
#include "host/signals.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "records/records.h"
#include "records/services.h"
#include "text/shown_text.h"

namespace skq::driver {

using namespace skq::config;
using namespace skq::devices;
using namespace skq::files;

namespace {

constexpr uint16_t Segment = layout::DriverSegment;
constexpr FarPtr InterruptEntry{Segment, 0};
constexpr uint16_t FirstEntryOffset = 0x10;
constexpr uint16_t DeviceEntryBytes = 0x40;
constexpr int VolumeEntryFirst = 16;
constexpr uint16_t Failure = 0x014F;  // any AX other than 004Fh is a failure
static_assert(CountsPerSecond == PitInputHz, "devices count time as the machine does");

constexpr size_t WaveDriverEntries = driverEntries(WaveEntries);
constexpr size_t MidiDriverEntries = driverEntries(MidiEntries);
constexpr size_t VolumeDriverEntries = driverEntries(VolumeEntries);
static_assert(std::max(WaveDriverEntries, MidiDriverEntries) <= VolumeEntryFirst &&
              VolumeEntryFirst + VolumeDriverEntries <= DeviceEntryBytes / 2);

FarPtr entryAddress(size_t index, int k) {
    return FarPtr(Segment,
                  static_cast<uint16_t>(FirstEntryOffset + index * DeviceEntryBytes + 2 * k));
}

// An entry's arguments, taken from the frame in the shape its list gives them.
struct EntryArgs {
    std::array<uint32_t, MaxEntryArgs> values{};
    uint16_t word(size_t i) const { return static_cast<uint16_t>(values[i]); }
    uint32_t dword(size_t i) const { return values[i]; }
    FarPtr far(size_t i) const { return FarPtr::fromDword(values[i]); }
};

EntryArgs takeArgs(CallFrame& f, const ServicesEntry& entry) {
    EntryArgs a;
    for (size_t i = 0; i < entry.args.size(); ++i)
        a.values[i] = entry.args[i] == 'w' ? f.word() : f.dword();
    return a;
}

// The first 112 bytes shared by WaveInfo, MIDIInfo and VolInfo.
#pragma pack(push, 1)
struct InfoHead {
    char name[4];
    int32_t length;
    int32_t version;
    char vname[32];
    char prod[32];
    char chip[32];
    int8_t boardid;
    char unused[3];
};
#pragma pack(pop)
static_assert(sizeof(InfoHead) == 112);
static_assert(sizeof(InfoHead::vname) == NameTextChars + 1 &&
              sizeof(InfoHead::prod) == NameTextChars + 1 &&
              sizeof(InfoHead::chip) == NameTextChars + 1);
static_assert(offsetof(InfoHead, boardid) == offsetof(WaveInfo, wiboardid) &&
              offsetof(InfoHead, boardid) == offsetof(MIDIInfo, miboardid) &&
              offsetof(InfoHead, boardid) == offsetof(VolInfo, viboardid));

template <size_t N>
void setText(char (&field)[N], const std::string& s) {
    std::memset(field, 0, N);
    std::memcpy(field, s.data(), std::min(s.size(), N));
}

void setTag(char (&field)[4], std::string_view tag) {
    std::memcpy(field, tag.data(), 4);
}

void fillHead(void* record, std::string_view tag, int32_t length, int16_t version,
              const std::string& vendor, const std::string& product, const std::string& chip,
              int8_t board_id) {
    InfoHead h{};
    setTag(h.name, tag);
    h.length = length;
    h.version = static_cast<uint16_t>(version);
    setText(h.vname, vendor);
    setText(h.prod, product);
    setText(h.chip, chip);
    h.boardid = board_id;
    std::memcpy(record, &h, sizeof h);
}

VolInfo volumeRecord(const VolumeConfig& v, int16_t version) {
    VolInfo vi{};
    fillHead(&vi, "VOLI", sizeof(VolInfo), version, v.vendor, v.product, v.chip, v.board_id);
    setText(vi.vicname, v.cname);
    vi.vifeatures = v.features;
    vi.vimin = v.min;
    vi.vimax = v.max;
    vi.vicross = v.cross;
    return vi;
}

void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The lock file of a device: its handle and product name (other characters made safe).
std::string lockName(const DeviceConfig& c) {
    char head[16];
    std::snprintf(head, sizeof head, "device-%04x-", static_cast<uint16_t>(c.handle));
    std::string name = head;
    for (char ch : c.product) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + ".lock";
}

// The driver's entry points of a table, from the device's entry word first on.
void storeEntries(Machine& m, FarPtr table, std::span<const ServicesEntry> entries, size_t index,
                  int first) {
    for (size_t k = 0; k < driverEntries(entries); ++k)
        m.memory().writeFar(table + entries[k].offset, entryAddress(index, first + int(k)));
}

struct Device;

// A patch block a backend keeps, until it is given back through msApplFreeCB.
struct HeldBlock {
    uint16_t patch;
    FarPtr block;
};

// What an open device holds until its close: the lock, the table's place and, for a MIDI
// device, its service and scripted input, served at poll points as a timed source, the patches
// shown in the table's mspatches and the patch blocks its backend keeps.
class OpenDevice final : public TimedSource {
  public:
    OpenDevice(Machine& m, const Device& d, FileLock lock, FarPtr table,
               std::unique_ptr<MidiService> midi, std::vector<ScriptedInput> script, uint64_t now)
        : machine_(m),
          device_(d),
          lock_(std::move(lock)),
          table_(table),
          midi_(std::move(midi)),
          script_(std::move(script)),
          lastArrival_(now) {}

    FarPtr table() const { return table_; }
    MidiService* midi() const { return midi_.get(); }

    // msPreLoadPatch: the block's bytes to the backend; a kept block is noted, the patches it
    // holds shown in mspatches.
    uint16_t preLoadPatch(uint16_t channel, uint16_t patch, FarPtr block, uint32_t length,
                          uint64_t now);
    uint16_t unloadPatch(uint16_t channel, uint16_t patch);
    // msTimerTick, then the kept blocks back to the program.
    void timerTick(uint64_t now);

    std::optional<uint64_t> nextEventCounts() const override {
        std::optional<uint64_t> next = midi_->nextEventCounts();
        if (nextScript_ < script_.size()) {
            uint64_t t = script_[nextScript_].time_counts;
            next = next ? std::min(*next, t) : t;
        }
        return next;
    }
    int wakeFd() const override { return midi_->wakeFd(); }
    void service(uint64_t now) override;

  private:
    void deliver(uint8_t byte, uint64_t arrival);
    // The table's mspatches brought in line with the patches the backend holds: only the bits
    // that changed are written.
    void showPatches();

    Machine& machine_;
    const Device& device_;
    FileLock lock_;
    FarPtr table_;
    std::unique_ptr<MidiService> midi_;
    std::vector<ScriptedInput> script_;
    size_t nextScript_ = 0;
    uint64_t lastArrival_;  // machine time of the byte delivered last (the open at first)
    PatchSlots shown_;      // the patches mspatches shows
    std::vector<HeldBlock> held_;
};

struct Device {
    DeviceConfig config;
    size_t index = 0;
    std::optional<int> lastRead;  // the level this process last read through query 2
    std::unique_ptr<OpenDevice> open;

    bool isWave() const { return config.classid == DEVCLASS_WAVE; }
    bool isMidi() const { return config.classid == DEVCLASS_MIDI; }
    uint16_t handle() const { return static_cast<uint16_t>(config.handle); }
    uint16_t tableSize() const {
        return isWave() ? sizeof(WaveServices) : isMidi() ? sizeof(MIDIServices) : 0;
    }
};

void OpenDevice::service(uint64_t now) {
    while (nextScript_ < script_.size() && script_[nextScript_].time_counts <= now) {
        const ScriptedInput& in = script_[nextScript_++];
        for (uint8_t b : in.bytes) deliver(b, in.time_counts);
    }
    for (uint8_t b : midi_->receive()) deliver(b, now);
    midi_->poll(now);
}

// One received byte to the program's msApplMIDIIn routine, read afresh from the table; while
// the slot is empty the byte is dropped.
void OpenDevice::deliver(uint8_t byte, uint64_t arrival) {
    FarPtr slot = machine_.memory().readFar(table_ + offsetof(MIDIServices, msApplMIDIIn));
    if (slot.isNull()) return;
    uint64_t elapsed = arrival > lastArrival_ ? arrival - lastArrival_ : 0;
    lastArrival_ = std::max(arrival, lastArrival_);
    uint64_t ms = std::min<uint64_t>((elapsed * 1000 + PitInputHz / 2) / PitInputHz, 0xFFFF);
    machine_.farCall(slot, {Arg::word(device_.handle()), Arg::word(static_cast<uint16_t>(ms)),
                            Arg::word(uint16_t(byte)), Arg::dword(0)});
}

uint16_t OpenDevice::preLoadPatch(uint16_t channel, uint16_t patch, FarPtr block, uint32_t length,
                                  uint64_t now) {
    PatchBlock b;
    b.null = block.isNull();
    b.length = length;
    std::vector<uint8_t> bytes;
    if (!b.sizeQuestion())
        bytes = machine_.memory().bytes(block, std::min(length, MaxPatchBlockBytes));
    b.bytes = bytes;
    PatchAnswer answer = midi_->backend().preLoadPatch(channel, patch, b, now);
    if (answer.keep) held_.push_back({patch, block});
    showPatches();
    return answer.value;
}

uint16_t OpenDevice::unloadPatch(uint16_t channel, uint16_t patch) {
    uint16_t answer = midi_->backend().unloadPatch(channel, patch);
    showPatches();
    return answer;
}

void OpenDevice::showPatches() {
    const PatchSlots* loaded = midi_->backend().loadedPatches();
    if (!loaded || *loaded == shown_) return;
    const FarPtr map = table_ + int32_t(offsetof(MIDIServices, mspatches));
    for (int slot = 0; slot < int(loaded->size()); ++slot) {
        if ((*loaded)[size_t(slot)] == shown_[size_t(slot)]) continue;
        const FarPtr at = map + int32_t(patchMapByte(slot));
        const uint8_t was = machine_.memory().read8(at);
        const uint8_t mask = patchMapMask(slot);
        machine_.memory().write8(
            at, (*loaded)[size_t(slot)] ? uint8_t(was | mask) : uint8_t(was & ~mask));
    }
    shown_ = *loaded;
}

// The kept blocks go back to the program's routine, read afresh from the table's slot; while
// the slot is empty they are dropped.
void OpenDevice::timerTick(uint64_t now) {
    midi_->timerTick(now);
    if (held_.empty()) return;
    const FarPtr cb =
        machine_.memory().readFar(table_ + int32_t(offsetof(MIDIServices, msApplFreeCB)));
    std::vector<HeldBlock> blocks;
    blocks.swap(held_);
    if (cb.isNull()) return;
    for (const HeldBlock& b : blocks)
        machine_.farCall(cb, {Arg::word(device_.handle()), Arg::word(b.patch), Arg::far(b.block),
                              Arg::dword(0)});
}

class Driver final : public InstalledDriver {
  public:
    Driver(Machine& m, DriverConfig config)
        : machine_(m), prefs_(config.state_file), lockDir_(config.lock_dir) {
        devices_.reserve(config.devices.size());
        for (auto& c : config.devices) {
            Device d;
            d.index = devices_.size();
            d.config = std::move(c);
            devices_.push_back(std::move(d));
        }
    }

    // The machine may be gone: finish the outputs and drop the locks, nothing else.
    ~Driver() {
        for (auto& d : devices_)
            if (d.open && d.open->midi()) d.open->midi()->close();
    }

    Machine& host() const { return machine_; }
    bool outputFailed() const override { return outputFailed_; }
    LastRequest lastRequest() const override { return lastRequest_; }
    std::string heldBy() const override { return heldBy_; }
    std::vector<MidiLevel> midiLevels() const override {
        std::vector<MidiLevel> levels;
        for (const auto& d : devices_)
            if (d.isMidi()) levels.push_back({d.handle(), preference(d), d.config.product});
        return levels;
    }

    void bindEntries();
    // Take the driver out of a machine that lives on (a second install): close every device
    // and unbind every routine.
    void detach();
    // The shutdown: close every device still open, its sounding notes turned off first (the
    // program was ended before it could do so itself).
    void closeAll() {
        // Levels of a command cut short by an error are saved; a termination signal ends the
        // command without any of them, as if it had not run.
        if (skq::host::Signals::process().pending() == 0) savePreferences();
        for (auto& d : devices_) {
            if (!d.open) continue;
            if (d.open->midi()) d.open->midi()->silence(machine_.now());
            closeDevice(d);
        }
    }

    void interrupt(Regs& r);

  private:
    Device* byHandle(uint16_t handle) {
        for (auto& d : devices_)
            if (d.handle() == handle) return &d;
        return nullptr;
    }

    uint16_t find(uint16_t after, uint16_t cls) const;
    std::optional<uint32_t> query(Device& d, uint16_t code, uint32_t arg);
    std::optional<FarPtr> openDevice(Device& d, uint16_t apiset, uint16_t segment);
    void closeDevice(Device& d);
    // The machine may run ahead of the host only while MIDI devices are open and every one takes
    // its messages with their machine times.
    void allowRunAhead();
    int preference(const Device& d) const;
    std::optional<uint32_t> writePreference(Device& d, uint32_t level);
    void savePreferences();

    uint32_t midiEntry(Device& d, const ServicesEntry& entry, CallFrame& f);
    uint32_t waveEntry(Device& d, const ServicesEntry& entry, CallFrame& f);
    uint32_t deviceCheck(const Device& d, uint16_t code, uint32_t value) const;
    uint16_t lastError(const Device& d) const;

    Machine& machine_;
    bool outputFailed_ = false;
    PreferenceStore prefs_;
    std::filesystem::path lockDir_;
    bool walking_ = false;  // a find has answered a device and not yet the end
    LastRequest lastRequest_ = LastRequest::Other;
    std::string heldBy_;  // OpenHeld: the device and its holder
    std::vector<Device> devices_;
    std::vector<FarPtr> bound_;
};

void Driver::bindEntries() {
    auto bind = [&](Device& d, int k, std::string_view name, FarRoutine routine) {
        FarPtr at = entryAddress(d.index, k);
        std::string label = "SKQ driver device " + std::to_string(d.handle()) + " ";
        label += name;
        if (machine_.isBound(at)) machine_.unbind(at);
        machine_.bindAt(at, label, std::move(routine));
        bound_.push_back(at);
    };
    for (auto& d : devices_) {
        Device* dev = &d;
        if (d.isWave())
            for (size_t k = 0; k < WaveDriverEntries; ++k) {
                const ServicesEntry& e = WaveEntries[k];
                bind(d, int(k), e.name,
                     [this, dev, &e](CallFrame& f) { return waveEntry(*dev, e, f); });
            }
        if (d.isMidi())
            for (size_t k = 0; k < MidiDriverEntries; ++k) {
                const ServicesEntry& e = MidiEntries[k];
                bind(d, int(k), e.name,
                     [this, dev, &e](CallFrame& f) { return midiEntry(*dev, e, f); });
            }
        if (d.config.volume && d.config.volume->services)
            for (size_t k = 0; k < VolumeDriverEntries; ++k) {
                const ServicesEntry& e = VolumeEntries[k];
                bind(d, VolumeEntryFirst + int(k), e.name, [&e](CallFrame& f) {
                    (void)takeArgs(f, e);
                    return uint32_t(0);
                });
            }
    }
}

void Driver::detach() {
    closeAll();
    for (FarPtr at : bound_)
        if (machine_.isBound(at)) machine_.unbind(at);
    bound_.clear();
    if (machine_.isBound(InterruptEntry)) machine_.unbind(InterruptEntry);
}

void Driver::interrupt(Regs& r) {
    if (r.ax != DriverFunction) {
        r.ax = Failure;
        return;
    }
    lastRequest_ = LastRequest::Other;
    heldBy_.clear();
    switch (r.bx) {
        case SF_FIND:
            r.cx = find(r.cx, r.dx);
            if (r.cx == 0) lastRequest_ = LastRequest::SearchEnded;
            // Levels written during a walk over the devices (devrank's command) reach the file
            // together when the walk is done.
            walking_ = r.cx != 0;
            if (!walking_) savePreferences();
            r.ax = DriverSuccess;
            return;
        case SF_QUERY: {
            Device* d = byHandle(r.cx);
            std::optional<uint32_t> result;
            if (d && !d->config.fail_query) result = query(*d, r.dx, (uint32_t(r.si) << 16) | r.di);
            if (!result) {
                r.ax = Failure;
                return;
            }
            r.ax = DriverSuccess;
            r.si = static_cast<uint16_t>(*result >> 16);
            r.di = static_cast<uint16_t>(*result);
            return;
        }
        case SF_OPEN: {
            Device* d = byHandle(r.cx);
            std::optional<FarPtr> table;
            if (d) table = openDevice(*d, r.dx, r.si);
            r.ax = table ? DriverSuccess : Failure;
            r.si = table ? table->seg : 0;
            r.cx = table ? table->off : 0;
            return;
        }
        case SF_CLOSE:
            if (Device* d = byHandle(r.cx); d && d->open) closeDevice(*d);
            r.ax = DriverSuccess;
            return;
        default:
            r.ax = Failure;
    }
}

uint16_t Driver::find(uint16_t after, uint16_t cls) const {
    size_t i = 0;
    if (after != 0) {
        while (i < devices_.size() && devices_[i].handle() != after) ++i;
        if (i == devices_.size()) return 0;
        ++i;
    }
    for (; i < devices_.size(); ++i)
        if (cls == DEVCLASS_ANY || static_cast<uint16_t>(devices_[i].config.classid) == cls)
            return devices_[i].handle();
    return 0;
}

int Driver::preference(const Device& d) const {
    return prefs_.read(d.handle(), d.config.product).value_or(d.config.preference);
}

std::optional<uint32_t> Driver::query(Device& d, uint16_t code, uint32_t arg) {
    const DeviceConfig& c = d.config;
    FarPtr buffer = FarPtr::fromDword(arg);
    switch (code) {
        case QC_GENERAL: {
            if (buffer.isNull()) return std::nullopt;
            GeneralDeviceClass g{};
            setTag(g.gdname, "GDCR");
            g.gdlength = sizeof g;
            g.gdclassid = c.classid;
            g.gdskqver = c.version;
            if (d.isWave()) {
                int level = preference(d);
                d.lastRead = level;
                WaveInfo& w = g.u.gdwi;
                fillHead(&w, "WAVI", sizeof w, c.version, c.vendor, c.product, c.chip, c.board_id);
                w.wifeatures = c.features;
                w.widevpref = static_cast<int16_t>(level);
                w.wimemreq = c.memreq;
                w.witimerticks = c.timer_ticks;
                w.wiChannels = c.channels;
                w.wiSampleSize = c.sample_size;
            } else if (d.isMidi()) {
                int level = preference(d);
                d.lastRead = level;
                MIDIInfo& m = g.u.gdmi;
                fillHead(&m, "MIDI", sizeof m, c.version, c.vendor, c.product, c.chip, c.board_id);
                setText(m.milibrary, c.library);
                m.mifeatures = c.features;
                m.midevpref = static_cast<int16_t>(level);
                m.mimemreq = c.memreq;
                m.mitimerticks = c.timer_ticks;
                m.miactivetones = c.tones;
            } else if (c.classid == DEVCLASS_VOLUME) {
                g.u.gdvi = volumeRecord({c.vendor, c.product, c.chip, c.cname, c.board_id,
                                         c.features, c.min, c.max, c.cross, false},
                                        c.version);
            } else {
                fillHead(&g.u, "DEVI", sizeof(InfoHead), c.version, c.vendor, c.product, c.chip,
                         c.board_id);
            }
            store(machine_.memory(), buffer, g);
            return arg;
        }
        case QC_HAS_VOLINFO:
            return c.volume ? 1u : 0u;
        case QC_HAS_VOLSERVICES:
            return c.volume && c.volume->services ? 1u : 0u;
        case QC_VOLINFO:
            if (!c.volume || buffer.isNull()) return std::nullopt;
            store(machine_.memory(), buffer, volumeRecord(*c.volume, c.version));
            return arg;
        case QC_VOLSERVICES: {
            if (!c.volume || !c.volume->services || buffer.isNull()) return std::nullopt;
            VolServices vs{};
            setTag(vs.vsname, "VOLS");
            vs.vslength = sizeof vs;
            store(machine_.memory(), buffer, vs);
            storeEntries(machine_, buffer, VolumeEntries, d.index, VolumeEntryFirst);
            return arg;
        }
        case QC_SET_MIDI_PREF:
            if (!d.isMidi()) return std::nullopt;
            return writePreference(d, arg);
        case QC_SET_WAVE_PREF:
            if (!d.isWave()) return std::nullopt;
            return writePreference(d, arg);
        default:
            return std::nullopt;
    }
}

std::optional<uint32_t> Driver::writePreference(Device& d, uint32_t level) {
    std::string error;
    auto stored = prefs_.write(d.handle(), d.config.product, static_cast<int32_t>(level),
                               d.lastRead, d.config.preference, error);
    if (stored && !walking_ && !prefs_.save(error)) stored.reset();
    if (!stored) {
        report("SKQ driver: preference of device " + std::to_string(d.handle()) +
               " not saved: " + error);
        return std::nullopt;
    }
    d.lastRead = *stored;
    return static_cast<uint32_t>(*stored);
}

void Driver::savePreferences() {
    if (!prefs_.unsaved()) return;
    std::string error;
    if (prefs_.save(error)) return;
    report("SKQ driver: preferences not saved: " + error);
    outputFailed_ = true;
}

std::optional<FarPtr> Driver::openDevice(Device& d, uint16_t apiset, uint16_t segment) {
    const DeviceConfig& c = d.config;
    if (!d.isWave() && !d.isMidi()) return std::nullopt;
    if (d.open || c.fail_open || apiset != 0 || segment == 0) return std::nullopt;
    if (static_cast<uint16_t>(c.memreq) < d.tableSize()) return std::nullopt;

    std::string error;
    auto folder = privateLockDirectory(lockDir_, error);
    auto lock = folder ? FileLock::tryExclusive(*folder / lockName(c), error) : std::nullopt;
    if (!lock) {
        if (!error.empty()) {
            report("SKQ driver: device " + std::to_string(d.handle()) + ": " + error);
            return std::nullopt;
        }
        // Open elsewhere: who holds it is said after the run if the program fails for it.
        const std::string holder = FileLock::holder(*folder / lockName(c));
        lastRequest_ = LastRequest::OpenHeld;
        heldBy_ = "device " + std::to_string(d.handle()) + " (" + shownText(c.product) +
                  ") is held open by another program" + (holder.empty() ? "" : ": " + holder);
        return std::nullopt;
    }

    std::unique_ptr<MidiService> midi;
    std::vector<ScriptedInput> script;
    if (d.isMidi()) {
        auto parsed = parseInputScript(c.input_script, error);
        if (!parsed) {
            report("SKQ driver: device " + std::to_string(d.handle()) + ": input_script: " + error);
            return std::nullopt;
        }
        script = std::move(*parsed);
        DeviceClock clock;
        clock.virtual_clock = machine_.config().clock == ClockKind::Virtual;
        clock.host_now = [&m = machine_] { return m.hostNow(); };
        clock.host_at = [&m = machine_](uint64_t counts) { return m.hostAt(counts); };
        auto backend = makeBackend(clock, c.backend, error);
        if (!backend) {
            report(error);
            return std::nullopt;
        }
        midi = std::make_unique<MidiService>(std::move(backend), c.input);
        if (!midi->open(error)) {
            report(error);
            return std::nullopt;
        }
    }

    FarPtr table(segment, 0);
    std::string tag = c.table_tag.empty() ? (d.isWave() ? "WAVS" : "MIDS") : c.table_tag;
    if (d.isWave()) {
        WaveServices ws{};
        setTag(ws.wsname, tag);
        ws.wslength = sizeof ws;
        store(machine_.memory(), table, ws);
        storeEntries(machine_, table, WaveEntries, d.index, 0);
    } else {
        MIDIServices ms{};
        setTag(ms.msname, tag);
        ms.mslength = sizeof ms;
        store(machine_.memory(), table, ms);
        storeEntries(machine_, table, MidiEntries, d.index, 0);
    }

    d.open = std::make_unique<OpenDevice>(machine_, d, std::move(*lock), table, std::move(midi),
                                          std::move(script), machine_.now());
    if (d.isMidi()) machine_.addTimedSource(d.open.get());
    allowRunAhead();
    return table;
}

void Driver::closeDevice(Device& d) {
    std::unique_ptr<OpenDevice> open = std::move(d.open);
    if (open->midi()) {
        machine_.removeTimedSource(open.get());
        open->midi()->close();
        if (open->midi()->backend().outputFailed()) outputFailed_ = true;
    }
    allowRunAhead();
}  // the lock goes with open

void Driver::allowRunAhead() {
    bool any = false, timed = true;
    for (const auto& d : devices_) {
        if (!d.open || !d.open->midi()) continue;
        any = true;
        if (!d.open->midi()->backend().takesTimedMessages()) timed = false;
    }
    machine_.allowRunAhead(any && timed);
}

uint32_t Driver::deviceCheck(const Device& d, uint16_t code, uint32_t value) const {
    if (auto it = d.config.checks.find(code); it != d.config.checks.end())
        return static_cast<uint32_t>(it->second);
    if (d.open && d.open->midi())
        if (auto answer = d.open->midi()->deviceCheck(code, value))
            return static_cast<uint32_t>(*answer);
    uint32_t index = static_cast<uint32_t>(d.index);
    uint32_t memFree = static_cast<uint16_t>(d.config.memreq) - d.tableSize();
    uint32_t memAddress = d.open ? d.open->table().linear().value : 0;
    if (d.isMidi()) {
        switch (code) {
            case DC_TONES:
                return static_cast<uint16_t>(d.config.tones);
            case DC_PATCHTYPE:
                return 0;
            case DC_PREFERENCE:
                return static_cast<uint32_t>(preference(d));
            case DC_FIFOSIZES:
                return 0x00400100;  // 64-byte input, 256-byte output FIFO
            case DC_DMAIRQ:
                return 9;  // IRQ 9, no DMA
            case DC_IOADDRESS:
                return 0x330 + 0x10 * index;
            case DC_MEMADDRESS:
                return memAddress;
            case DC_MEMFREE:
                return memFree;
            default:
                return 0;
        }
    }
    switch (code) {
        case DC_PREFERENCE:
            return static_cast<uint32_t>(preference(d));
        case DC_DMAIRQ:
            return 0x00010005;  // DMA 1, IRQ 5
        case DC_IOADDRESS:
            return 0x220 + 0x20 * index;
        case DC_MEMADDRESS:
            return memAddress;
        case DC_MEMFREE:
            return memFree;
        case DC_BLOCKSIZE:
            return 4096;
        default:
            return 0;
    }
}

uint16_t Driver::lastError(const Device& d) const {
    if (d.config.last_error != 0) return d.config.last_error;
    return d.open && d.open->midi() ? d.open->midi()->lastError() : 0;
}

uint32_t Driver::midiEntry(Device& d, const ServicesEntry& entry, CallFrame& f) {
    MidiService* midi = d.open ? d.open->midi() : nullptr;
    const EntryArgs a = takeArgs(f, entry);
    switch (entry.offset) {
        case offsetof(MIDIServices, msDeviceCheck):
            return deviceCheck(d, a.word(0), a.dword(1));
        case offsetof(MIDIServices, msGlobalReset):
            if (midi) midi->globalReset(machine_.now());
            return 0;
        case offsetof(MIDIServices, msMIDImsg):
            if (midi)
                midi->midiMessage(machine_.memory().bytes(a.far(0), a.word(1)), machine_.now());
            return 0;
        case offsetof(MIDIServices, msPreLoadPatch):
            // A backend that holds every patch wants none and answers 0.
            if (!midi) return 0;
            return d.open->preLoadPatch(a.word(0), a.word(1), a.far(2), a.dword(3), machine_.now());
        case offsetof(MIDIServices, msUnloadPatch):
            return midi ? d.open->unloadPatch(a.word(0), a.word(1)) : 0;
        case offsetof(MIDIServices, msTimerTick):
            if (midi) d.open->timerTick(machine_.now());
            return 0;
        case offsetof(MIDIServices, msGetLastError):
            return lastError(d);
        default:  // msPollMIDI
            return 0;
    }
}

uint32_t Driver::waveEntry(Device& d, const ServicesEntry& entry, CallFrame& f) {
    const EntryArgs a = takeArgs(f, entry);
    switch (entry.offset) {
        case offsetof(WaveServices, wsDeviceCheck):
            return deviceCheck(d, a.word(0), a.dword(1));
        case offsetof(WaveServices, wsGetLastError):
            return lastError(d);
        default:
            return 0;
    }
}

std::weak_ptr<Driver>& installedDriver() {
    static std::weak_ptr<Driver> driver;
    return driver;
}

}  // namespace

std::shared_ptr<const InstalledDriver> install(Machine& machine, DriverConfig config) {
    if (auto previous = installedDriver().lock(); previous && &previous->host() == &machine)
        previous->detach();
    auto driver = std::make_shared<Driver>(machine, std::move(config));
    driver->bindEntries();
    if (machine.isBound(InterruptEntry)) machine.unbind(InterruptEntry);
    machine.bindAt(InterruptEntry, "SKQ driver INT 10h", [driver](CallFrame& f) {
        driver->interrupt(f.regs);
        return (uint32_t(f.regs.dx) << 16) | f.regs.ax;
    });
    machine.setVector(DriverInterrupt, InterruptEntry);
    std::weak_ptr<Driver> weak = driver;
    machine.addShutdownHook("SKQ driver", [weak] {
        if (auto d = weak.lock()) d->closeAll();
    });
    installedDriver() = weak;
    return driver;
}

}  // namespace skq::driver
