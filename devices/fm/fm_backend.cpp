// The FM synthesizer backend. Its patches come from the program's patch library through
// msPreLoadPatch, in one of two ways:
//
// - in memory: one call whose block is the whole record;
// - from disk: a size question (null block, length 0), answered with the configured block
//   size, then the block of at most that many bytes; again until the library has handed over
//   the whole record. The bytes are gathered until a record is complete.
//
// The driver reads the blocks out of the program's memory, shows the patches held in the
// table's mspatches and gives kept blocks back through msApplFreeCB: the device sees bytes.
//
// A hand-over from disk lasts until the next message, reset or preload of another patch: one
// patch is handed over inside one library call, and the program sends nothing meanwhile (timer
// ticks come at interrupt time whenever they are due, and do not end it). A record is taken when
// it is whole, and shown in mspatches; more bytes for it in the same hand-over make it a record
// of another size, which is refused and the patch's slot put back as it was, before any note
// could sound it. (So the same patch asked for twice in a row with nothing between reads as one
// longer record, and keeps what it had.) The device copies what it needs out of each block at
// once, reads no more of a block than its length and never more than one record. Some disk
// blocks (at most hold_blocks) it keeps until its next timer tick, which the timer multiplexer
// calls at interrupt time; the driver then gives them back.
//
// Everything runs on the machine thread: before each message and at each timer tick the
// engine is rendered up to the machine's present time.
#include "devices/fm/fm_backend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "devices/audio/renderer.h"
#include "devices/fm/fm_synth.h"
#include "devices/patch_device.h"
#include "records/codes.h"
#include "records/midi.h"

namespace skq::devices {

namespace {

static_assert(FmVoices == fm::VoiceCount);

using midi::CcAllSoundOff;
using midi::CcResetControllers;

using Record = std::array<uint8_t, fm::PatchRecordBytes>;

// A patch coming from disk, block by block.
struct FmHandover {
    int channel = 0;
    int patch = 0;
    int slot = 0;
    bool blockDue = false;  // a size question was answered: the next block is ours
    std::vector<uint8_t> bytes;
    bool taken = false;            // the record was whole and went into its slot
    bool refused = false;          // too long: the rest is ignored
    std::optional<Record> before;  // the slot before the record was taken
};

class FmBackend final : public PatchDevice<FmHandover> {
  public:
    FmBackend(const DeviceClock& clock, FmSettings settings)
        : PatchDevice(settings.patches),
          virtualClock_(clock.virtual_clock),
          settings_(std::move(settings)),
          render_("fm", FmAutoFileName, settings_.render, engine(), clock) {}
    ~FmBackend() override { close(); }

    bool open(std::string& error) override {
        close();
        stored_.fill(std::nullopt);
        loaded_.reset();
        refused_ = 0;
        const std::string patches = settings_.library.empty()
                                        ? std::string("no patch library")
                                        : "patch library " + settings_.library;
        if (!render_.open(virtualClock_, patches, error)) {
            close();
            return false;
        }
        synth_ = std::make_unique<fm::FmSynth>(render_.rate());
        return true;
    }

    void close() override {
        render_.close();
        synth_.reset();
        handover_.reset();
        // The library takes its blocks back when it releases the patch library, before the
        // device closes; the table is the program's again.
        heldBlocks_ = 0;
    }

    void message(std::span<const uint8_t> msg, uint64_t now_counts) override {
        endHandover();
        if (!render_.isOpen() || msg.empty()) return;
        render_.renderTo(now_counts);
        if (msg[0] == 0xFF)
            synth_->reset();  // System Reset
        else
            synth_->message(msg);
    }

    void timerTick(uint64_t now_counts) override {
        if (!render_.isOpen()) return;
        render_.renderTo(now_counts);
        heldBlocks_ = 0;  // the driver gives the kept blocks back now
    }

    void globalReset(uint64_t now_counts) override {
        endHandover();
        if (!render_.isOpen()) return;
        render_.renderTo(now_counts);
        for (int ch = 0; ch < MidiChannels; ++ch) {
            const auto status = uint8_t(ch);
            send({uint8_t(0xB0 | status), CcAllSoundOff, 0});
            send({uint8_t(0xB0 | status), CcResetControllers, 0});
            send({uint8_t(0xC0 | status), 0});
            send({uint8_t(0xE0 | status), 0x00, 0x40});
        }
    }

    void allNotesOff(uint64_t now_counts) override {
        if (!render_.isOpen()) return;
        render_.renderTo(now_counts);
        for (int ch = 0; ch < MidiChannels; ++ch) send({uint8_t(0xB0 | ch), CcAllSoundOff, 0});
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
                return FmVoices;
            case DC_PATCHTYPE:
                return DcFmPatchType;
            case DcFmSilentNotes:
                return synth_ ? int32_t(synth_->counters().missing_patch_notes) : 0;
            case DcFmRefusedPatches:
                return int32_t(refused_);
            case DcFmHeldBlocks:
                return int32_t(heldBlocks_);
            default:
                return std::nullopt;
        }
    }

  private:
    using Handover = FmHandover;

    bool patchesOpen() const override { return render_.isOpen(); }

    void send(std::initializer_list<uint8_t> bytes) {
        synth_->message(std::span<const uint8_t>(bytes.begin(), bytes.size()));
    }

    // One record in one call. A longer block, or bytes at no address, are refused unread.
    void wholePatch(int slot, const PatchBlock& block) override {
        if (block.length > fm::PatchRecordBytes || block.null) {
            ++refused_;
            return;
        }
        const std::span<const uint8_t> bytes = block.bytes;
        if (synth_->setPatchBytes(slot, bytes) != fm::PatchVerdict::Whole) {
            ++refused_;
            return;
        }
        store(slot, bytes);
    }

    void diskBlock(Handover& h, const PatchBlock& block) override {
        if (!h.refused) {
            const size_t due = fm::PatchRecordBytes - h.bytes.size();
            if (block.length > due) {
                refuse(h);
            } else {
                h.bytes.insert(h.bytes.end(), block.bytes.begin(), block.bytes.end());
                if (h.bytes.size() == fm::PatchRecordBytes) take(h);
            }
        }
    }

    void take(Handover& h) {
        h.before = stored_[size_t(h.slot)];
        if (synth_->setPatchBytes(h.slot, h.bytes) != fm::PatchVerdict::Whole) {
            h.refused = true;
            ++refused_;
            return;
        }
        h.taken = true;
        store(h.slot, h.bytes);
    }

    // More than a record: the patch's slot goes back to what it held before.
    void refuse(Handover& h) {
        h.refused = true;
        ++refused_;
        if (!h.taken) return;
        h.taken = false;
        if (h.before) {
            synth_->setPatchBytes(h.slot, *h.before);
            store(h.slot, *h.before);
        } else {
            synth_->clearPatch(h.slot);
            stored_[size_t(h.slot)].reset();
            loaded_.reset(size_t(h.slot));
        }
    }

    void store(int slot, std::span<const uint8_t> bytes) {
        Record r{};
        std::copy(bytes.begin(), bytes.end(), r.begin());
        stored_[size_t(slot)] = r;
        loaded_.set(size_t(slot));
    }

    // The engine renders 16-bit frames; the device's gain is a factor on them.
    RenderEngine engine() {
        return {
            .s16 = [this](int16_t* out, size_t n) { synth_->render(out, n); },
            .f32 = {},
            .sounding = [this] { return synth_->soundingVoices() != 0; },
            .s16_gain = settings_.render.gain,
        };
    }

    bool virtualClock_;
    FmSettings settings_;
    std::unique_ptr<fm::FmSynth> synth_;
    std::array<std::optional<Record>, fm::PatchSlots> stored_{};
    Renderer render_;
};

}  // namespace

std::unique_ptr<MidiBackend> FmSettings::make(const DeviceClock& clock, const FmSettings& settings,
                                              std::string& error) {
    (void)error;
    return std::make_unique<FmBackend>(clock, settings);
}

}  // namespace skq::devices
