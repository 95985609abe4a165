// The software synthesizer backend. Everything that touches the synth runs on the machine
// thread: before each message and at each timer tick the synth is rendered up to the machine's
// present time, so the audio follows the machine clock whether it is real or virtual. Where
// the audio goes is the shared audio output's business.
#include "devices/synth/synth_backend.h"

#include <fluidsynth.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "devices/audio/fluid_engine.h"
#include "devices/audio/fluid_handles.h"
#include "devices/audio/fluid_log.h"
#include "devices/audio/fluid_messages.h"
#include "devices/audio/renderer.h"
#include "records/codes.h"
#include "records/midi.h"

namespace skq::devices {

namespace {

// Tried in this order by synthOptions when neither the settings nor the environment name a
// SoundFont. The first readable one wins, so the order of the list is the order of preference.
constexpr std::array<const char*, 3> SystemSoundFonts = {
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
};

using midi::CcAllSoundOff;
using midi::CcResetControllers;
// The middle of the 14-bit range 0 to 16383; as MIDI data bytes it is 00h 40h, since 40h << 7 is
// 8192.
constexpr int PitchBendCentre = 8192;

// The SoundFont as said: the file that is loaded, links resolved (Debian's default-GM.sf2 is a
// choice of the system, TimGM6mb or FluidR3), and who named it.
std::string soundFontSaid(const SynthOptions& o) {
    std::error_code ec;
    // A path that cannot be resolved sets ec instead of throwing, and the name is then said as it
    // was given.
    const auto real = std::filesystem::canonical(o.soundfont, ec);
    const std::string loaded = ec ? o.soundfont : real.string();
    std::string said = "SoundFont " + loaded + " (";
    if (o.soundfont_source == "system")
        said += "the system's General MIDI SoundFont";
    else if (o.soundfont_source == "soundfont")
        said += "the device's soundfont";
    else
        said += o.soundfont_source;
    // Said only when a link was followed: default-GM.sf2 leading to TimGM6mb.sf2 names the
    // TimGM6mb.sf2 file first and ends with "through" and the default-GM.sf2 path.
    if (loaded != absolutePath(o.soundfont)) said += ", through " + o.soundfont;
    return said + ")";
}

// The type test follows links, so a link to a SoundFont passes and a folder does not. A missing
// file gives false through ec. Read permission is asked separately, since the type does not tell
// it.
bool readableFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), R_OK) == 0;
}

class SynthBackend final : public MidiBackend {
  public:
    SynthBackend(const DeviceClock& clock, SynthSettings settings)
        : virtualClock_(clock.virtual_clock),
          configured_(std::move(settings)),
          render_("synth", AutoFileName, configured_.render, fluidEngine(synth_), clock) {}
    ~SynthBackend() override { close(); }

    bool open(std::string& error) override {
        close();
        routeFluidLog();
        std::optional<SynthOptions> options = synthOptions(configured_, error);
        if (!options) return false;
        options_ = *options;
        // The output first: it settles the rate (a JACK server's own).
        if (!render_.open(virtualClock_, soundFontSaid(options_), error)) {
            close();
            return false;
        }

        settings_.reset(new_fluid_settings());
        fluid_settings_setnum(settings_.get(), "synth.sample-rate", render_.rate());
        fluid_settings_setnum(settings_.get(), "synth.gain", configured_.render.gain);
        fluid_settings_setint(settings_.get(), "synth.threadsafe-api", 0);
        synth_.reset(new_fluid_synth(settings_.get()));
        if (!synth_) {
            error = "synth: FluidSynth cannot start: " + takeFluidError();
            close();
            return false;
        }
        if (!fluid_is_soundfont(options_.soundfont.c_str()) ||
            fluid_synth_sfload(synth_.get(), options_.soundfont.c_str(), 1) == FLUID_FAILED) {
            error = "synth: cannot load SoundFont " + options_.soundfont;
            if (std::string why = takeFluidError(); !why.empty()) error += ": " + why;
            close();
            return false;
        }
        return true;
    }

    void close() override {
        // The renderer goes first because closing it can still render the release tail, which
        // needs the synth. The synth goes before the settings it was made from.
        render_.close();
        synth_.reset();
        settings_.reset();
    }

    void message(std::span<const uint8_t> msg, uint64_t now_counts) override {
        if (!render_.isOpen() || msg.empty()) return;
        render_.renderTo(now_counts);
        FluidMessages().play(synth_.get(), msg);
    }

    void timerTick(uint64_t now_counts) override { render_.renderTo(now_counts); }

    void globalReset(uint64_t now_counts) override {
        if (!render_.isOpen()) return;
        render_.renderTo(now_counts);
        for (int ch = 0; ch < MidiChannels; ++ch) {
            // Sound is cut first, so the changes that follow are not heard on notes still ringing.
            fluid_synth_cc(synth_.get(), ch, CcAllSoundOff, 0);
            fluid_synth_cc(synth_.get(), ch, CcResetControllers, 0);
            fluid_synth_program_change(synth_.get(), ch, 0);
            fluid_synth_pitch_bend(synth_.get(), ch, PitchBendCentre);
        }
    }

    void allNotesOff(uint64_t now_counts) override {
        if (!render_.isOpen()) return;
        render_.renderTo(now_counts);
        // Channel -1 means all channels. Notes stop at once, without their release, while programs
        // and controllers stay as they are, unlike in globalReset.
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
                // Before open there is no synth to ask, so a fixed figure is answered.
                return synth_ ? fluid_synth_get_polyphony(synth_.get()) : 256;
            case DC_PATCHTYPE:
                return 1;  // a built-in General MIDI set
            case DC_FIFOSIZES:
                // Output in the low word (frames the synth renders at a time), no input.
                return synth_ ? fluid_synth_get_internal_bufsize(synth_.get()) : 64;
            case DC_DMAIRQ:
            case DC_IOADDRESS:
                return 0;  // no ISA resources: the synth is software
            default:
                return std::nullopt;
        }
    }

  private:
    bool virtualClock_;
    SynthSettings configured_;
    SynthOptions options_;

    FluidSettings settings_;
    FluidSynth synth_;  // made from settings_, and goes before them

    // Declared after synth_, which its engine is made from: members are constructed in this order
    // and destroyed in reverse, so the synth's handle exists for as long as the renderer does.
    Renderer render_;
};

}  // namespace

std::optional<SynthOptions> synthOptions(const SynthSettings& settings, std::string& error) {
    SynthOptions o;

    std::string named = settings.soundfont;
    const char* source = "soundfont";
    if (named.empty() && !settings.soundfont_variable.empty()) {
        named = settings.soundfont_variable;
        source = "SKQ_SOUNDFONT";
    }
    if (!named.empty()) {
        if (!readableFile(named)) {
            error = std::string("synth: SoundFont ") + named + " (" + source + ") cannot be read";
            return std::nullopt;
        }
        o.soundfont = named;
        o.soundfont_source = source;
        return o;
    }
    for (const char* candidate : SystemSoundFonts) {
        if (readableFile(candidate)) {
            o.soundfont = candidate;
            o.soundfont_source = "system";
            return o;
        }
    }
    error =
        "synth: no General MIDI SoundFont found (set soundfont or SKQ_SOUNDFONT, or install "
        "timgm6mb-soundfont)";
    return std::nullopt;
}

std::unique_ptr<MidiBackend> makeSynthBackend(const DeviceClock& clock,
                                              const SynthSettings& settings, std::string& error) {
    (void)error;
    // Only keeps the settings. Files, the synth and the output are first touched by open, which is
    // where failures are reported.
    return std::make_unique<SynthBackend>(clock, settings);
}

std::unique_ptr<MidiBackend> SynthSettings::make(const DeviceClock& clock,
                                                 const SynthSettings& settings,
                                                 std::string& error) {
    return makeSynthBackend(clock, settings, error);
}

}  // namespace skq::devices
