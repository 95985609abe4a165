// The wavetable backend. Its patches come from the program's patch library through
// msPreLoadPatch, as the FM synthesizer's do: in memory in one call, or from disk as a size
// question answered with block_size and a block of at most that many bytes, again until the
// library has handed the whole patch over. A patch is a SoundFont whose RIFF header says its
// length: it is taken once that many bytes have come, and refused when it is cut short (the
// hand-over ends first, at the next message, reset or preload of another patch), when more
// bytes come than it says (the patch just taken goes again, before any note could sound it),
// or when it does not read as a SoundFont with a preset. The device copies each block at once
// and reads no more of it than its length; it keeps at most hold_blocks of them until its next
// timer tick, when the driver gives them back.
//
// A patch taken goes into sample memory (memory_kib, counted in the patch's bytes) and into
// FluidSynth, which loads it from those bytes through file callbacks. A patch that does not fit
// lets go of patches that no note sounds, least recently used first (those that no channel has
// selected before those that one has), until it fits; when it cannot fit it is refused. A note
// whose patch is not held stays silent and is counted. A patch let go is taken again when the
// program sends it again (mspatches shows it missing).
//
// A melodic channel plays the preset of the patch of its program; the percussion channel plays,
// for each note, the patch of the note's key: its preset of the channel's drum kit (the program
// of the percussion channel), else of the standard kit (program 0), as FluidSynth falls back.
//
// Everything runs on the machine thread: before each message and at each timer tick the synth is
// rendered up to the machine's present time.
#include "devices/wavetable/wavetable_backend.h"

#include <fluidsynth.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "devices/audio/fluid_engine.h"
#include "devices/audio/fluid_handles.h"
#include "devices/audio/fluid_library.h"
#include "devices/audio/fluid_log.h"
#include "devices/audio/fluid_messages.h"
#include "devices/audio/renderer.h"
#include "devices/patch_device.h"
#include "devices/wavetable/soundfont.h"
#include "records/codes.h"
#include "records/midi.h"
#include "records/patchlib_format.h"

namespace skq::devices {

namespace {

using midi::CcAllSoundOff;
using midi::CcResetControllers;
constexpr int PitchBendCentre = 8192;
constexpr uint32_t RiffHeaderBytes = 8;

// The bytes of the patches being loaded, by the name FluidSynth is given for each; its loader's
// file callbacks read them, and nothing else.
class MemoryFiles {
  public:
    static MemoryFiles& instance() {
        static MemoryFiles files;
        return files;
    }

    // A name no other load in this process has had: FluidSynth keeps loaded sample data by name.
    std::string add(std::span<const uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        std::string name = "skq-wavetable-patch-" + std::to_string(++loads_);
        files_[name] = bytes;
        return name;
    }
    void remove(const std::string& name) {
        std::lock_guard lock(mutex_);
        files_.erase(name);
    }

    static void* open(const char* name) {
        MemoryFiles& m = instance();
        std::lock_guard lock(m.mutex_);
        const auto f = m.files_.find(name ? name : "");
        if (f == m.files_.end()) return nullptr;
        return new Handle{f->second, 0};
    }
    static int read(void* buf, fluid_long_long_t count, void* handle) {
        auto* h = static_cast<Handle*>(handle);
        if (count < 0 || uint64_t(count) > h->bytes.size() - h->at) return FLUID_FAILED;
        std::copy_n(h->bytes.begin() + ptrdiff_t(h->at), size_t(count), static_cast<uint8_t*>(buf));
        h->at += size_t(count);
        return FLUID_OK;
    }
    static int seek(void* handle, fluid_long_long_t offset, int origin) {
        auto* h = static_cast<Handle*>(handle);
        const auto size = fluid_long_long_t(h->bytes.size());
        const fluid_long_long_t base = origin == SEEK_SET   ? 0
                                       : origin == SEEK_CUR ? fluid_long_long_t(h->at)
                                                            : size;
        if (offset < -base || offset > size - base) return FLUID_FAILED;
        h->at = size_t(base + offset);
        return FLUID_OK;
    }
    static fluid_long_long_t tell(void* handle) {
        return fluid_long_long_t(static_cast<Handle*>(handle)->at);
    }
    static int close(void* handle) {
        delete static_cast<Handle*>(handle);
        return FLUID_OK;
    }

  private:
    struct Handle {
        std::span<const uint8_t> bytes;
        size_t at;
    };
    std::mutex mutex_;
    uint64_t loads_ = 0;
    std::map<std::string, std::span<const uint8_t>> files_;
};

// A patch coming from disk, block by block.
struct WavetableHandover {
    int channel = 0;
    int patch = 0;
    int slot = 0;
    bool blockDue = false;  // a size question was answered: the next block is ours
    std::vector<uint8_t> bytes;
    bool shortBlock = false;  // the last block was shorter than asked for
    bool taken = false;       // it was whole and went into sample memory
    bool refused = false;     // the rest is ignored
};

class WavetableBackend final : public PatchDevice<WavetableHandover> {
  public:
    WavetableBackend(const DeviceClock& clock, WavetableSettings settings)
        : PatchDevice(settings.patches),
          virtualClock_(clock.virtual_clock),
          configured_(std::move(settings)),
          render_("wavetable", WavetableAutoFileName, configured_.render, fluidEngine(synth_),
                  clock) {}
    ~WavetableBackend() override { close(); }

    bool open(std::string& error) override {
        close();
        routeFluidLog();
        // The output first: it settles the rate (a JACK server's own).
        const std::string sounds =
            (configured_.library.empty() ? std::string("no patch library")
                                         : "patch library " + configured_.library) +
            ", " + std::to_string(configured_.memory_kib) + " KiB of sample memory";
        if (!render_.open(virtualClock_, sounds, error)) {
            close();
            return false;
        }
        settings_.reset(new_fluid_settings());
        fluid_settings_setnum(settings_.get(), "synth.sample-rate", render_.rate());
        fluid_settings_setnum(settings_.get(), "synth.gain", configured_.render.gain);
        fluid_settings_setint(settings_.get(), "synth.threadsafe-api", 0);
        synth_.reset(new_fluid_synth(settings_.get()));
        fluid_sfloader_t* loader = synth_ ? new_fluid_defsfloader(settings_.get()) : nullptr;
        if (!loader) {
            error = "wavetable: FluidSynth cannot start: " + takeFluidError();
            close();
            return false;
        }
        fluid_sfloader_set_callbacks(loader, MemoryFiles::open, MemoryFiles::read,
                                     MemoryFiles::seek, MemoryFiles::tell, MemoryFiles::close);
        fluid_synth_add_sfloader(synth_.get(), loader);  // the synth's own from now on
        // After a load per patch the spinning cost three times the CPU of the playing; the
        // patches are small, and this (the machine) thread loads them alone.
        fluidLoadsOnOneThread();
        voices_.assign(size_t(fluid_synth_get_polyphony(synth_.get())) + 1, nullptr);
        held_.fill(std::nullopt);
        loaded_.reset();
        program_.fill(0);
        voiceSlots_.clear();
        unheard_.reset();
        if (configured_.render.output.mode == OutputMode::None) unheard_.emplace(render_.rate());
        used_ = peak_ = 0;
        refused_ = letGo_ = silent_ = 0;
        uses_ = taken_ = diskBlocks_ = oddBlocks_ = 0;
        return true;
    }

    void close() override {
        render_.close();
        sayWhatItHeld();
        handover_.reset();
        synth_.reset();  // its SoundFonts go with it
        settings_.reset();
        held_.fill(std::nullopt);
        loaded_.reset();
        used_ = 0;
        // The library takes its blocks back when it releases the patch library, before the
        // device closes.
        heldBlocks_ = 0;
    }

    void message(std::span<const uint8_t> msg, uint64_t now_counts) override {
        endHandover();
        if (!render_.isOpen() || msg.empty()) return;
        renderTo(now_counts);
        messages_.play(synth_.get(), msg);
    }

    void timerTick(uint64_t now_counts) override {
        if (!render_.isOpen()) return;
        renderTo(now_counts);
        heldBlocks_ = 0;  // the driver gives the kept blocks back now
    }

    void globalReset(uint64_t now_counts) override {
        endHandover();
        if (!render_.isOpen()) return;
        renderTo(now_counts);
        for (int ch = 0; ch < MidiChannels; ++ch) {
            fluid_synth_cc(synth_.get(), ch, CcAllSoundOff, 0);
            fluid_synth_cc(synth_.get(), ch, CcResetControllers, 0);
            fluid_synth_pitch_bend(synth_.get(), ch, PitchBendCentre);
        }
        afterReset(true);
    }

    void allNotesOff(uint64_t now_counts) override {
        if (!render_.isOpen()) return;
        renderTo(now_counts);
        fluid_synth_all_sounds_off(synth_.get(), -1);
    }

    // Reading the error clears it: a failure is reported once.
    uint16_t lastError() override { return render_.takeError(); }
    bool outputFailed() const override { return render_.failed(); }
    // It renders to each message's machine time; the live feed's ring absorbs a lead.
    bool takesTimedMessages() const override { return true; }

    std::optional<int32_t> deviceCheck(uint16_t code, uint32_t value) override {
        (void)value;
        switch (code) {
            case DC_TONES:
                return synth_ ? fluid_synth_get_polyphony(synth_.get()) : 256;
            case DC_PATCHTYPE:
                return DcWavePatchType;
            case DcWaveSilentNotes:
                return int32_t(silent_);
            case DcWaveRefusedPatches:
                return int32_t(refused_);
            case DcWaveHeldBlocks:
                return int32_t(heldBlocks_);
            case DcWaveMemoryUsed:
                return int32_t(used_);
            case DcWavePatchesHeld:
                return int32_t(std::count_if(held_.begin(), held_.end(),
                                             [](const auto& h) { return h.has_value(); }));
            case DcWavePatchesLetGo:
                return int32_t(letGo_);
            case DcWaveMemoryPeak:
                return int32_t(peak_);
            default:
                return std::nullopt;
        }
    }

  private:
    // The messages as FluidSynth plays them, but for the note-ons (the patch of each is found)
    // and the programs (kept, and selected from the patches held), and what follows a reset.
    class Messages final : public FluidMessages {
      public:
        explicit Messages(WavetableBackend& device) : device_(device) {}

      protected:
        void noteOn(fluid_synth_t*, int channel, int key, int velocity) override {
            device_.noteOn(channel, key, velocity);
        }
        void programChange(fluid_synth_t*, int channel, int program) override {
            device_.program_[size_t(channel)] = program;
            if (channel != PercussionChannel) device_.select(channel);
        }
        void afterSysex(std::span<const uint8_t> msg) override {
            device_.afterReset(generalMidiOn(msg));
        }
        void afterSystemReset() override { device_.afterReset(true); }

      private:
        WavetableBackend& device_;
    };

    // A patch in sample memory: its SoundFont in FluidSynth and the preset it holds.
    struct Held {
        int sfont = 0;
        std::vector<std::pair<int, int>> presets;  // bank and program of each
        uint64_t bytes = 0;
        uint64_t lastUse = 0;
    };
    using Handover = WavetableHandover;

    bool patchesOpen() const override { return render_.isOpen(); }
    void beforePatch(uint64_t now_counts) override { renderTo(now_counts); }

    void wholePatch(int slot, const PatchBlock& block) override {
        if (block.null || block.length > block.bytes.size())
            ++refused_;
        else
            take(slot, block.bytes);
    }

    uint64_t memoryBytes() const { return uint64_t(configured_.memory_kib) * 1024; }

    void diskBlock(Handover& h, const PatchBlock& block) override {
        ++diskBlocks_;
        // Every block but a patch's last has the size asked for.
        if (h.shortBlock || block.length > configured_.patches.block_size) ++oddBlocks_;
        h.shortBlock = block.length < configured_.patches.block_size;
        if (!h.refused) {
            if (h.taken) {
                // More than the patch said it was: it goes again.
                release(h.slot);
                refuse(h);
            } else {
                h.bytes.insert(h.bytes.end(), block.bytes.begin(), block.bytes.end());
                gathered(h);
            }
        }
    }

    // Once the RIFF header is there, the patch's length is known: one longer than the sample
    // memory, or than the bytes it says, is refused without gathering more.
    void gathered(Handover& h) {
        if (h.bytes.size() < RiffHeaderBytes) return;
        const uint64_t said =
            RiffHeaderBytes + (uint64_t(h.bytes[4]) | uint64_t(h.bytes[5]) << 8 |
                               uint64_t(h.bytes[6]) << 16 | uint64_t(h.bytes[7]) << 24);
        if (said > memoryBytes() || h.bytes.size() > said) return refuse(h);
        if (h.bytes.size() < said) return;
        h.taken = take(h.slot, h.bytes);
        if (!h.taken) h.refused = true;  // counted by take
        h.bytes = {};
    }

    void refuse(Handover& h) {
        h.refused = true;
        h.bytes = {};
        ++refused_;
    }

    // The patch into sample memory and FluidSynth; false, counted, when it is refused.
    bool take(int slot, std::span<const uint8_t> bytes) {
        const sf2::ReadResult read = sf2::read(bytes);
        if (!read.whole() || read.bytes != bytes.size() || read.font.presets.empty() ||
            bytes.size() > memoryBytes()) {
            ++refused_;
            return false;
        }
        const std::set<int> sounding = soundingSlots();
        if (held_[size_t(slot)]) {
            // Sent again: the new one takes the old one's place, unless a note sounds that.
            if (sounding.count(slot)) {
                ++refused_;
                return false;
            }
            release(slot);
        }
        while (used_ + bytes.size() > memoryBytes()) {
            const std::optional<int> victim = leastRecentlyUsed(sounding);
            if (!victim) {
                ++refused_;
                return false;
            }
            letGo(*victim);
        }
        const std::string name = MemoryFiles::instance().add(bytes);
        const int id = fluid_synth_sfload(synth_.get(), name.c_str(), 0);
        MemoryFiles::instance().remove(name);
        if (id == FLUID_FAILED) {
            ++refused_;
            return false;
        }
        Held h{id, {}, bytes.size(), ++uses_};
        for (const sf2::Preset& p : read.font.presets) h.presets.push_back({p.bank, p.program});
        held_[size_t(slot)] = std::move(h);
        used_ += bytes.size();
        peak_ = std::max(peak_, used_);
        ++taken_;
        loaded_.set(size_t(slot));
        for (int ch = 0; ch < MidiChannels; ++ch)
            if (ch != PercussionChannel && program_[size_t(ch)] == slot) select(ch);
        return true;
    }

    void release(int slot) {
        Held& h = *held_[size_t(slot)];
        fluid_synth_sfunload(synth_.get(), h.sfont, 0);  // channels that had it select nothing
        used_ -= h.bytes;
        held_[size_t(slot)].reset();
        loaded_.reset(size_t(slot));
    }

    void letGo(int slot) {
        release(slot);
        ++letGo_;
    }

    // The held patch that no note sounds, those that no channel selects first, least recently
    // used.
    std::optional<int> leastRecentlyUsed(const std::set<int>& sounding) const {
        std::optional<int> best;
        auto rank = [&](int slot) {
            bool selected = false;
            for (int ch = 0; ch < MidiChannels; ++ch)
                selected |= ch != PercussionChannel && program_[size_t(ch)] == slot;
            return std::pair(selected, held_[size_t(slot)]->lastUse);
        };
        for (int slot = 0; slot < int(held_.size()); ++slot) {
            if (!held_[size_t(slot)] || sounding.count(slot)) continue;
            if (!best || rank(slot) < rank(*best)) best = slot;
        }
        return best;
    }

    // The channel plays its program's patch, or nothing while that is not held.
    void select(int ch) {
        const auto& h = held_[size_t(program_[size_t(ch)])];
        if (h)
            fluid_synth_program_select(synth_.get(), ch, h->sfont, h->presets[0].first,
                                       h->presets[0].second);
        else
            fluid_synth_unset_program(synth_.get(), ch);
    }

    // GM (or GM2) System On, F0 7E dd 09 01 (03) F7: FluidSynth resets its channels and selects
    // program 0 its own way, which the channels follow here with the patches held.
    static bool generalMidiOn(std::span<const uint8_t> msg) {
        return msg.size() == 6 && msg[1] == 0x7E && msg[3] == 0x09 &&
               (msg[4] == 0x01 || msg[4] == 0x03);
    }

    // After a reset every channel is on program 0; the channels play the patches held, again.
    void afterReset(bool programs_to_zero) {
        if (programs_to_zero) program_.fill(0);
        for (int ch = 0; ch < MidiChannels; ++ch)
            if (ch != PercussionChannel) select(ch);
    }

    void noteOn(int ch, int key, int velocity) {
        const int slot =
            ch == PercussionChannel ? patchlib::FirstPercussionPatch + key : program_[size_t(ch)];
        auto& h = held_[size_t(slot)];
        const std::pair<int, int>* kit = h && ch == PercussionChannel ? drumKit(*h) : nullptr;
        if (!h || (ch == PercussionChannel && !kit)) {
            ++silent_;
            return;
        }
        h->lastUse = ++uses_;
        if (kit) fluid_synth_program_select(synth_.get(), ch, h->sfont, kit->first, kit->second);
        fluid_synth_noteon(synth_.get(), ch, key, velocity);
        noteVoices(slot);
    }

    // The percussion patch's preset of the percussion channel's kit, else of the standard kit.
    const std::pair<int, int>* drumKit(const Held& h) const {
        for (int kit : {program_[PercussionChannel], 0})
            for (const auto& p : h.presets)
                if (p.second == kit) return &p;
        return nullptr;
    }

    // The voices playing now by their note's id; those not seen before are the note's just
    // started, of slot.
    void noteVoices(int slot) {
        std::map<unsigned, int> now;
        for (fluid_voice_t* v : playingVoices()) {
            const unsigned id = fluid_voice_get_id(v);
            const auto known = voiceSlots_.find(id);
            now[id] = known != voiceSlots_.end() ? known->second : slot;
        }
        voiceSlots_.swap(now);
    }

    std::set<int> soundingSlots() {
        std::set<int> slots;
        for (fluid_voice_t* v : playingVoices()) {
            const auto known = voiceSlots_.find(fluid_voice_get_id(v));
            if (known != voiceSlots_.end()) slots.insert(known->second);
        }
        return slots;
    }

    std::vector<fluid_voice_t*> playingVoices() {
        std::fill(voices_.begin(), voices_.end(), nullptr);
        fluid_synth_get_voicelist(synth_.get(), voices_.data(), int(voices_.size()), -1);
        std::vector<fluid_voice_t*> out;
        for (fluid_voice_t* v : voices_)
            if (v) out.push_back(v);
        return out;
    }

    // The synth rendered up to machine time now. With the output none the renderer renders
    // nothing, yet notes must end so that their patches can be let go: the synth then runs into a
    // buffer of its own that nobody hears.
    void renderTo(uint64_t now_counts) {
        render_.renderTo(now_counts);
        if (!unheard_ || !render_.isOpen()) return;
        unheard_->renderTo(now_counts, UnheardChunkFrames, [this](size_t n) {
            unheardFrames_.resize(2 * n);
            fluid_synth_write_s16(synth_.get(), int(n), unheardFrames_.data(), 0, 2,
                                  unheardFrames_.data(), 1, 2);
        });
    }

    // What the device held, said on standard error at the close of an open that took patches.
    void sayWhatItHeld() {
        if (taken_ == 0 && refused_ == 0) return;
        const uint32_t size = configured_.patches.block_size;
        std::string blocks =
            std::to_string(diskBlocks_) + (diskBlocks_ == 1 ? " block" : " blocks") + " from disk";
        if (diskBlocks_ > 0)
            blocks += oddBlocks_ == 0 ? " (each of the " + std::to_string(size) +
                                            " bytes asked for but a patch's last)"
                                      : " (" + std::to_string(oddBlocks_) + " not of the " +
                                            std::to_string(size) + " bytes asked for)";
        std::fprintf(stderr,
                     "wavetable: %llu %s taken, %s, %llu refused, %llu let go, %llu notes "
                     "silent; sample memory at most %llu of %llu bytes\n",
                     (unsigned long long)taken_, taken_ == 1 ? "patch" : "patches", blocks.c_str(),
                     (unsigned long long)refused_, (unsigned long long)letGo_,
                     (unsigned long long)silent_, (unsigned long long)peak_,
                     (unsigned long long)memoryBytes());
        taken_ = refused_ = 0;
    }

    bool virtualClock_;
    WavetableSettings configured_;
    FluidSettings settings_;
    FluidSynth synth_;  // made from settings_, and goes before them

    std::array<std::optional<Held>, 256> held_{};
    std::array<int, MidiChannels> program_{};
    std::map<unsigned, int> voiceSlots_;  // the patch slot of each playing note's voices
    std::vector<fluid_voice_t*> voices_;
    uint64_t used_ = 0, peak_ = 0;
    uint64_t letGo_ = 0, silent_ = 0;
    uint64_t uses_ = 0;  // counts every use, for the least recently used
    uint64_t taken_ = 0, diskBlocks_ = 0, oddBlocks_ = 0;

    static constexpr size_t UnheardChunkFrames = 1024;
    std::optional<FrameClock> unheard_;  // the output none: the frames run unheard
    std::vector<int16_t> unheardFrames_;

    Renderer render_;
    Messages messages_{*this};
};

}  // namespace

std::unique_ptr<MidiBackend> WavetableSettings::make(const DeviceClock& clock,
                                                     const WavetableSettings& settings,
                                                     std::string& error) {
    (void)error;
    return std::make_unique<WavetableBackend>(clock, settings);
}

}  // namespace skq::devices
