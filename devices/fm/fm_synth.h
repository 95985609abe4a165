// General MIDI on an OPL3 chip of 18 two-operator voices. A pure model: it is handed patches
// and whole MIDI messages and asked for samples; it does no I/O and keeps no clock of its own
// beyond the frames it has rendered. A caller that times messages renders up to each
// message's frame, then applies the message.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "devices/fm/fm_patch.h"
#include "records/midi.h"
#include "records/patchlib_format.h"

struct _opl3_chip;

namespace skq::fm {

constexpr int VoiceCount = 18;
constexpr int PatchSlots = patchlib::PatchCount;  // the programs, then the percussion sounds
constexpr uint32_t NativeRate = 49716;            // the chip's own sample rate
using midi::PercussionChannel;

struct FmCounters {
    uint64_t notes = 0;                // note-ons that sounded
    uint64_t missing_patch_notes = 0;  // note-ons left silent: their patch has not arrived
    uint64_t stolen_voices = 0;        // voices taken from a note still sounding or releasing
};

class FmSynth {
  public:
    // Frames come out at sample_rate (the chip resamples from its native rate).
    explicit FmSynth(uint32_t sample_rate = NativeRate);
    ~FmSynth();
    FmSynth(const FmSynth&) = delete;
    FmSynth& operator=(const FmSynth&) = delete;

    uint32_t sampleRate() const { return rate_; }

    // Patch slot index (0 to 255) takes patch; notes already sounding keep their old sound.
    void setPatch(int index, const FmPatch& patch);
    // The same from a record's bytes; a record the parser does not take as whole leaves the
    // slot as it was.
    PatchVerdict setPatchBytes(int index, std::span<const uint8_t> record);
    void clearPatch(int index);
    bool hasPatch(int index) const;

    // One whole MIDI message: a channel message with its data bytes (no running status), or a
    // system exclusive message from F0h to F7h (the General MIDI on message resets). Returns
    // false for a message it does not take (cut, unknown, a system message).
    bool message(std::span<const uint8_t> bytes);

    // Everything back to power-on except the patches: voices silenced, controllers, programs
    // and pitch bend ranges at their defaults.
    void reset();

    // Renders frames stereo frames, interleaved left then right, into out (2 * frames values).
    void render(int16_t* out, size_t frames);
    void render(std::span<int16_t> interleaved) {
        render(interleaved.data(), interleaved.size() / 2);
    }
    uint64_t framesRendered() const { return frames_; }

    const FmCounters& counters() const { return counters_; }
    int soundingVoices() const;  // voices keyed on, sustained or waiting to start

  private:
    struct Channel {
        uint8_t program = 0;
        uint8_t volume = 100;
        uint8_t expression = 127;
        uint8_t pan = 64;
        uint8_t modulation = 0;
        bool sustain = false;
        int bend = 0;  // -8192 to 8191
        int bend_range_cents = 200;
        uint8_t rpn_msb = 127, rpn_lsb = 127;
    };
    struct Voice {
        int channel = -1;  // -1: never used since the last reset
        uint8_t key = 0;
        uint8_t velocity = 0;
        int part = 0;   // which voice of the patch
        FmPatch patch;  // copied at note-on
        bool keyed = false;
        bool sustained = false;  // its note-off came while the pedal was down
        uint64_t stamp = 0;      // when it was started or released
        uint32_t start_in = 0;   // frames until a stolen voice starts its new note
        bool ended = false;      // its sound has ended: let go until its next note-on
        bool parked = false;     // and both its operators stand still
        uint8_t b0 = 0;          // the last block and frequency high byte, key bit clear
    };

    void noteOn(int ch, uint8_t key, uint8_t velocity);
    void noteOff(int ch, uint8_t key);
    void controller(int ch, uint8_t number, uint8_t value);
    void releaseVoice(Voice& v);
    void allNotesOff(int ch);
    void allSoundOff(int ch);
    void resetControllers(int ch);
    int allocate(int avoid, bool second);
    bool silent(int v) const;
    void startVoice(int v);
    void releaseAtOnce(int v);
    void parkEndedVoices();
    void writeRegs(int v);
    void writeLevels(int v);
    void writePitch(int v, bool key_on);
    void writePan(int v);
    void write(int v, uint16_t base, uint8_t value, bool carrier);
    void writeChannel(int v, uint16_t base, uint8_t value);
    void initChip();

    uint32_t rate_;
    std::unique_ptr<_opl3_chip> chip_;
    uint8_t envelope_off_ = 0;  // the emulator's state number of an envelope that has ended
    std::array<std::optional<FmPatch>, PatchSlots> patches_{};
    std::array<Channel, 16> channels_{};
    std::array<Voice, VoiceCount> voices_{};
    uint64_t stamp_ = 0;
    uint64_t frames_ = 0;
    FmCounters counters_;
};

}  // namespace skq::fm
