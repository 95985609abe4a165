// The synthesizer backend: its settings, what it renders on the machine clock (driven directly
// and through tuneplay on the virtual clock), compared with FluidSynth's own fast render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devices/synth/synth_backend.h"
#include "driver/midi_service.h"
#include "machine/machine.h"
#include "machine/pit.h"
#include "midi/smf_length.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/virtual_machine.h"

namespace skq::driver {

using namespace skq::devices;
using namespace skq::files;
namespace {

using Bytes = std::vector<uint8_t>;

// SynthRig opens its backend with this file, so the tests built on it need it installed; the song
// comparison skips itself when it is missing.
const std::string SmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const std::string SongFolder = "/usr/share/games/openttd/baseset/openmsx/";

// The synth's settings with a SoundFont and an output as the device file gives it, the rest as
// they come.
SynthSettings synthWith(std::string soundfont, const std::string& output) {
    SynthSettings s;
    s.soundfont = std::move(soundfont);
    std::string why;
    // value() throws when the output text does not parse, so a mistyped output stops the test here
    // and the reason in why is dropped.
    s.render.output = parseOutputChoice(output, why).value();
    return s;
}

// Builds a little-endian number of n bytes, at most 4, from the highest byte down: the bytes 44 AC
// 00 00 give 0xAC44, which is 44100. at() throws when the range runs past the end of the string,
// so a truncated header cannot be read as garbage.
uint32_t le(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(s.at(at + i));
    return v;
}

// A 16-bit stereo WAV as the frames' mono mix, with what its header says.
struct Wav {
    bool ok = false;
    uint32_t rate = 0;
    uint32_t riff_size = 0, data_size = 0;
    size_t file_size = 0;
    std::vector<float> mono;  // (left + right) / 2, full scale 1.0

    // Counts the frames actually read, not data_size, so a header that says more than the file
    // holds does not lengthen the result.
    double seconds() const { return rate ? double(mono.size()) / rate : 0; }

    // RMS of each frame of ms milliseconds.
    std::vector<double> envelope(int ms) const {
        std::vector<double> env;
        // Frames per window: at 44100 Hz, 50 ms is 2205. The loop steps by n, so n must not be 0;
        // check ok first, which implies a rate above 0. A last window that is not full is dropped.
        size_t n = rate * ms / 1000;
        for (size_t at = 0; at + n <= mono.size(); at += n) {
            double sum = 0;
            for (size_t i = at; i < at + n; ++i) sum += double(mono[i]) * mono[i];
            env.push_back(std::sqrt(sum / n));
        }
        return env;
    }
    // RMS between two times.
    double rms(double from_s, double to_s) const {
        // The end is held to the samples present, and a range wholly past them gives 0. An upper
        // bound on the result therefore also passes where there is no sound data, so the callers
        // check the length or keep their ranges within the run.
        size_t a = size_t(from_s * rate), b = std::min(mono.size(), size_t(to_s * rate));
        double sum = 0;
        for (size_t i = a; i < b; ++i) sum += double(mono[i]) * mono[i];
        return b > a ? std::sqrt(sum / double(b - a)) : 0;
    }

    // Reads the samples that the header's data size covers.
    static Wav read(const std::filesystem::path& path) {
        Wav w;
        std::string s = test::readFile(path);
        w.file_size = s.size();
        if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
        w.riff_size = le(s, 4, 4);
        // Chunks start after the 12 bytes of RIFF, size and WAVE. Each has a 4-byte tag, a 4-byte
        // length and then its body, so body fields are at at + 8 and beyond.
        size_t at = 12;
        while (at + 8 <= s.size()) {
            std::string id = s.substr(at, 4);
            uint32_t len = le(s, at + 4, 4);
            if (id == "fmt ") {
                // Only PCM (format 1) with 2 channels of 16 bits is taken; anything else returns
                // with ok still false.
                if (le(s, at + 8, 2) != 1 || le(s, at + 10, 2) != 2 || le(s, at + 22, 2) != 16)
                    return w;
                w.rate = le(s, at + 12, 4);
            } else if (id == "data") {
                w.data_size = len;
                // A file still being written may hold fewer bytes than its header says, so the
                // length is cut to what is there. One frame is 4 bytes, two channels of 2 bytes
                // each, and a partial frame is dropped.
                size_t frames = std::min<size_t>(len, s.size() - at - 8) / 4;
                std::vector<int16_t> lr(frames * 2);  // the host is little-endian, as WAV is
                std::memcpy(lr.data(), s.data() + at + 8, frames * 4);
                w.mono.resize(frames);
                for (size_t i = 0; i < frames; ++i)
                    w.mono[i] = float((lr[2 * i] + lr[2 * i + 1]) / 65536.0);
                // The rate comes from the fmt chunk, so a data chunk met before any fmt leaves ok
                // false.
                w.ok = w.rate != 0;
                return w;
            }
            // Chunk bodies are padded to an even length and the pad byte is not in len: a body of
            // 5 bytes moves on by 8 + 5 + 1 = 14.
            at += 8 + len + (len & 1);
        }
        return w;
    }
};

// Pearson correlation over the length both have: 1 for the same shape, whatever the overall level
// of either, since the means are subtracted and the spread divided out. An empty or perfectly flat
// input gives 0 / 0, a NaN, which fails the caller's lower bound.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

// Sets environment variables for one test and puts them back.
class EnvGuard {
  public:
    void set(const char* name, const char* value) {
        // Only the first set of a name saves its value; a later one would otherwise save the
        // test's own value as the original. An unset variable is kept as nullopt, apart from one
        // that is set but empty, so the destructor can unset it again.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The clock the synth backends of these tests run on: the virtual clock.
const DeviceClock& host() {
    // Built on the first call and kept until the program ends, so the reference stays valid for as
    // long as a backend may hold it.
    static const DeviceClock clock;
    return clock;
}

// PIT input counts in a millisecond, rounded down by the whole-number division; the rig's ticks
// are multiples of this value, so they land on it exactly.
constexpr uint64_t Ms = PitInputHz / 1000;

TEST(SynthOptions, SoundFontFollowsItsOrderOfPrecedence) {
    test::TempDir dir;
    // The content is no SoundFont on purpose: choosing the path is expected to succeed without
    // looking inside, and a bad file is only refused when the backend opens.
    std::string other = dir.write("other.sf2", "x").string();

    struct Case {
        const char* name;
        SynthSettings settings;
        const char* skq_soundfont;
        std::optional<std::string> soundfont;  // nothing: refused; empty: a system one
    };
    const Case cases[] = {
        {"defaults", {}, nullptr, ""},
        {"SKQ_SOUNDFONT", {}, other.c_str(), other},
        {"soundfont option wins", synthWith(other, ""), "/nonexistent.sf2", other},
        {"a named SoundFont that is missing", {}, "/nonexistent.sf2", std::nullopt},
    };
    for (const Case& c : cases) {
        SynthSettings settings = c.settings;
        // The variable is handed over as a field of the settings, so this test neither reads nor
        // changes the real environment. An unset variable is passed as an empty string.
        settings.soundfont_variable = c.skq_soundfont ? c.skq_soundfont : "";
        std::string error;
        auto o = synthOptions(settings, error);
        if (!c.soundfont) {
            EXPECT_FALSE(o) << c.name;
            EXPECT_FALSE(error.empty()) << c.name;
            EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
            continue;
        }
        ASSERT_TRUE(o) << c.name << ": " << error;
        if (!c.soundfont->empty()) {
            EXPECT_EQ(o->soundfont, *c.soundfont) << c.name;
        } else {
            // Which system SoundFont is found depends on the host, so only its existence can be
            // checked.
            EXPECT_TRUE(std::filesystem::exists(o->soundfont)) << c.name;
        }
    }
}

TEST(AudioOutput, LiveAudioKeepsAJackServerFromStarting) {
    EnvGuard env;
    // Removed first, so that the value 1 found below can only have been set by opening or starting
    // the output.
    env.set("JACK_NO_START_SERVER", nullptr);
    AudioOutput output("synth", "unused.wav", SynthSampleRate);
    std::string error;
    // Whether a live output opens here or not, no audio driver was tried without it.
    (void)output.open(OutputChoice{OutputMode::Audio, ""}, false, "nothing", error);
    (void)output.start();
    EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "1");
    output.close();
    env.set("JACK_NO_START_SERVER", "0");
    (void)output.open(OutputChoice{OutputMode::Audio, ""}, false, "nothing", error);
    (void)output.start();
    EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "0") << "the user's own setting stays";
}

TEST(SynthBackend, OpenFailsWithOneLineForABadSoundFontOrWavPath) {
    EnvGuard env;
    env.set("SKQ_OUTPUT", nullptr);
    test::TempDir dir;
    std::string not_sf2 = dir.write("broken.sf2", "not a soundfont").string();
    std::string error;
    // The backend is made even from bad settings; the failure is reported by open, and its message
    // must name the file at fault.
    auto a = makeSynthBackend(host(), synthWith(not_sf2, "none"), error);
    EXPECT_FALSE(a->open(error));
    EXPECT_NE(error.find(not_sf2), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;

    // The folders do not exist in the fresh temporary folder, so the WAV cannot be created there.
    std::string bad_wav = (dir / "no" / "such" / "folder.wav").string();
    auto b = makeSynthBackend(host(), synthWith(SmallSoundFont, "wav:" + bad_wav), error);
    EXPECT_FALSE(b->open(error));
    EXPECT_NE(error.find(bad_wav), std::string::npos) << error;
}

// A synth behind the MIDI service on a virtual time line, as the driver runs it: messages at
// chosen times, timer ticks every 10 ms, polls where the service asks for them.
struct SynthRig {
    // Declared first because wav is built from it, and so destroyed last: the folder is still
    // there while the service and its backend are torn down.
    test::TempDir dir;
    std::filesystem::path wav = dir / "out.wav";
    std::unique_ptr<MidiService> service;
    uint64_t now = 0;

    SynthRig() {
        std::string error;
        auto backend =
            makeSynthBackend(host(), synthWith(SmallSoundFont, "wav:" + wav.string()), error);
        service = std::make_unique<MidiService>(std::move(backend), "");
        EXPECT_TRUE(service->open(error)) << error;
        service->globalReset(0);
    }
    // Steps the time line to the given second, stopping at each 10 ms tick and at each earlier
    // time the service asks for. A time already passed does nothing, so messages must be sent in
    // order of time.
    void runTo(double seconds) {
        uint64_t t = uint64_t(seconds * PitInputHz);
        while (now < t) {
            // The next multiple of 10 ms strictly after now: from 25 ms it is 30 ms, from 30 ms it
            // is 40 ms. It is cut to t when the run ends sooner.
            uint64_t next = std::min(t, (now / (10 * Ms) + 1) * 10 * Ms);
            if (auto due = service->nextEventCounts(); due && *due < next)
                next = std::max(*due, now);
            now = next;
            service->poll(now);
            // Stops made for an event or for the end of the run are polled only; the tick comes
            // just at exact multiples of 10 ms.
            if (now % (10 * Ms) == 0) service->timerTick(now);
        }
    }
    void send(double seconds, Bytes bytes) {
        runTo(seconds);
        service->midiMessage(bytes, now);
    }
};

TEST(SynthBackend, HeldNotesFallSilentWhenTheActiveSensingBytesStop) {
    SynthRig rig;
    rig.send(0.0, {0xC0, 19});  // church organ: it sounds for as long as the key is held
    rig.send(0.0, {0x90, 0x3C, 0x64});
    double last = 0;
    // The bytes go out at 0.1, 0.3 and so on to about 1.1 s, and last keeps the time of the final
    // one. The 300 ms timeout then falls at about 1.4 s, between the two windows measured below.
    for (double t = 0.1; t < 1.25; t += 0.2) rig.send(last = t, {0xFE});
    rig.runTo(3.0);
    rig.service->close();

    Wav w = Wav::read(rig.wav);
    ASSERT_TRUE(w.ok);
    double held = w.rms(last - 0.2, last);
    ASSERT_GT(held, 0.01);
    EXPECT_GT(w.rms(last + 0.25, last + 0.3), held / 2) << "still sounding before 300 ms";
    // After the timeout only the reverb's fading echo is left.
    EXPECT_LT(w.rms(last + 0.4, last + 0.45), held / 20);
    EXPECT_LT(w.rms(last + 1.0, last + 1.5), held / 1000);
}

TEST(SynthBackend, GlobalResetSilencesAndReleasesControllers) {
    SynthRig rig;
    rig.send(0.0, {0xC0, 19});
    rig.send(0.0, {0xB0, 64, 127});  // sustain pedal down
    rig.send(0.0, {0x90, 0x3C, 0x64});
    rig.send(0.5, {0x80, 0x3C, 0x40});  // held on by the pedal
    rig.runTo(1.0);
    rig.service->globalReset(rig.now);
    rig.send(1.5, {0x90, 0x3C, 0x64});
    rig.send(1.7, {0x80, 0x3C, 0x40});  // no pedal any more: the note ends
    rig.runTo(3.5);
    rig.service->close();

    Wav w = Wav::read(rig.wav);
    ASSERT_TRUE(w.ok);
    // Measured after the key was let go at 0.5 s, so sound here proves that the pedal held the
    // note; without that the checks after the reset would show nothing.
    double sustained = w.rms(0.7, 1.0);
    ASSERT_GT(sustained, 0.01);
    EXPECT_LT(w.rms(1.1, 1.45), sustained / 10) << "all sound off: the reverb's echo is left";
    EXPECT_GT(w.rms(1.55, 1.7), sustained / 10) << "a new note sounds";
    // The second note was let go at 1.7 s. Had the pedal survived the reset, the organ would still
    // sound here.
    EXPECT_LT(w.rms(3.0, 3.5), sustained / 100) << "the pedal was reset";
}

TEST(SynthBackend, TheWavHeaderKeepsUpWhileRunningAndTheTailEndsAtSilence) {
    SynthRig rig;
    rig.send(0.0, {0x90, 0x3C, 0x64});  // piano: it dies away by itself
    rig.send(0.3, {0x80, 0x3C, 0x40});
    rig.runTo(2.5);
    // A run killed now leaves a file that plays for all but the last second at most.
    Wav running = Wav::read(rig.wav);
    ASSERT_TRUE(running.ok);
    // The RIFF size leaves out its own 8 bytes, so with a 44-byte header it is the data size plus
    // 36.
    EXPECT_EQ(running.riff_size, running.data_size + 36);
    EXPECT_GE(running.seconds(), 1.5);
    // While running, the file may hold more than the header says but not less, so a reader is
    // never sent past the end. After close the two must agree exactly.
    EXPECT_LE(running.data_size + 44, running.file_size);

    EXPECT_EQ(rig.service->deviceCheck(0x11, 0), 256) << "tones: the polyphony";
    rig.send(4.0, {0x90, 0x40, 0x64});
    rig.send(4.2, {0x80, 0x40, 0x40});
    rig.runTo(4.5);
    rig.service->close();
    Wav done = Wav::read(rig.wav);
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(done.data_size + 44, done.file_size);
    EXPECT_EQ(done.rate, SynthSampleRate);
    // The tail goes on from the last time the synth saw, until silence or 2 s at most.
    EXPECT_GT(done.seconds(), 4.5);
    // The run stops at 4.5 s and the tail adds 2 s at most, which makes 6.5 s; the 0.01 s is
    // slack.
    EXPECT_LE(done.seconds(), 6.5 + 0.01);
    EXPECT_GT(done.rms(4.0, 4.3), 0.005);
    EXPECT_LT(done.rms(done.seconds() - 0.05, done.seconds()), 0.0005);
}

TEST(SynthRender, ASongOnTheVirtualClockMatchesFluidSynthsOwnRender) {
    const std::string song = SongFolder + "train_filled_with_cash.mid";
    const std::string fluidsynth = "/usr/bin/fluidsynth";
    if (!std::filesystem::exists(song) || !std::filesystem::exists(fluidsynth) ||
        !std::filesystem::exists(SmallSoundFont))
        GTEST_SKIP() << "needs openttd-openmsx, fluidsynth and timgm6mb-soundfont";
    test::TempDir dir;
    auto ours = dir / "tuneplay.wav", theirs = dir / "fluidsynth.wav";

    test::RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"SKQ_CLOCK", "virtual"},
               {"SKQ_OUTPUT", "wav:" + ours.string()},
               {"SKQ_SOUNDFONT", SmallSoundFont}};
    // Sample rate and gain as the synth backend has them.
    auto reference = std::async(std::launch::async, [&] {
        // With -n and -i fluidsynth opens neither MIDI input nor a shell, and -F renders to the
        // file as fast as it can, so the process ends by itself after the song.
        return test::run(fluidsynth,
                         {"-q", "-n", "-i", "-r", std::to_string(SynthSampleRate), "-g",
                          std::to_string(SynthGain), "-F", theirs.string(), SmallSoundFont, song},
                         opt);
    });
    test::RunResult r = test::run("tuneplay", {song}, opt);
    test::RunResult f = reference.get();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(f.exit_code, 0) << f.err;

    Wav a = Wav::read(ours), b = Wav::read(theirs);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.rate, b.rate);
    const midi::SongLength song_length = midi::songFileLength(song);
    ASSERT_EQ(song_length.verdict, midi::SongVerdict::Whole) << song_length.why;
    const double length = song_length.seconds;
    EXPECT_GE(a.seconds(), length - 0.1);
    EXPECT_LE(a.seconds(), length + double(SynthMaxTailFrames) / SynthSampleRate + 0.1);
    EXPECT_GT(a.rms(0, a.seconds()), 0.01) << "not silent";
    // Loudness is compared instead of samples, because two renders that sound alike can differ in
    // phase and by small shifts in time. The extra tail of the longer one is ignored.
    double c = correlation(a.envelope(50), b.envelope(50));
    EXPECT_GE(c, 0.9) << "loudness envelopes over 50 ms frames";
}

TEST(SynthRender, OnTheVirtualClockAutoWritesTheWavInTheCurrentFolderAndSaysSo) {
    test::TempDir dir;
    test::SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(0, {0xC0, 0})
        .event(0, {0x90, 0x3C, 0x64})
        .event(96, {0x80, 0x3C, 0x40})
        .end(96);
    auto song = dir.write("song.mid", smf.bytes());
    test::RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"SKQ_SOUNDFONT", SmallSoundFont}, {"SKQ_OUTPUT", ""}};  // empty: output = auto
    test::RunResult r = test::run("tuneplay", {song.string()}, opt);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // tuneplay runs with the temporary folder as its current folder, so the automatic file is
    // expected there.
    auto wav = dir / AutoFileName;
    EXPECT_NE(r.err.find(wav.string()), std::string::npos) << r.err;
    // Exactly one line on stderr: the one that names the file, with no other warning beside it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    Wav w = Wav::read(wav);
    ASSERT_TRUE(w.ok);
    EXPECT_GE(w.seconds(), 1.0 - 0.1);
    // The song is taken to last 1.0 s; the longest tail and 0.1 s of slack are added to it.
    EXPECT_LE(w.seconds(), 1.0 + double(SynthMaxTailFrames) / SynthSampleRate + 0.1);
    EXPECT_GT(w.rms(0.1, 0.5), 0.005);
}

}  // namespace
}  // namespace skq::driver
