// The live audio feed shared by the synthesizers: it holds the latency from hand-over to the
// speaker at its target, whatever the server's buffer and clock do, and counts each time it runs
// dry while playing (a gap the listener hears). The sound file: what is written reads back the
// same in every format, into a file or a stream; a stream's WAV header gives an unknown length; a
// write that fails leaves a header that counts what the file holds, and one that a signal
// interrupts goes on. The output none runs no engine.
#include "devices/audio/audio_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio/live_feed.h"
#include "devices/audio/renderer.h"
#include "support/run.h"

namespace skq::driver {

using namespace skq::devices;
namespace {

// Live audio on a virtual clock: a machine that hands over 10 ms of frames every 10 ms and a
// sound server that takes 256 frames at a time at its own clock's pace, with what it holds
// (downstream) as the test sets it. Each frame carries its own number, so what plays says which
// frame it is, and the rig measures the latency itself: when a frame plays less when it was due.
struct LiveRig {
    static constexpr uint32_t Rate = 44100;
    static constexpr int64_t Ms = 1'000'000;
    static constexpr size_t Pull = 256;

    LiveFeed feed{Rate, LiveTargetNs};
    double serverSpeed = 1.0;  // the server's clock against the host's
    int64_t downstream = 25 * Ms;
    int64_t stallFrom = -1, stallTo = -1;  // the machine hands nothing over meanwhile
    int64_t machineStops = INT64_MAX;

    int64_t now = 0, nextPush = 0, nextPull = 0;
    uint64_t pushed = 0;
    double lastPlayed = -1;
    double worstStep = 0;  // the largest jump of a frame's number from one pull to the next
    std::vector<float> out = std::vector<float>(2 * Pull);

    struct Lag {
        int64_t at;
        double ms;
    };
    std::vector<Lag> lags;  // at each pull once playing, of its first frame

    void runTo(int64_t until) {
        while (now < until) {
            now = std::min(nextPush, nextPull);
            if (now == nextPush) push();
            if (now == nextPull) pull();
        }
    }
    void push() {
        nextPush += 10 * Ms;
        if ((now >= stallFrom && now < stallTo) || now >= machineStops) return;
        const uint64_t due = uint64_t(now) * Rate / 1'000'000'000;
        std::vector<float> frames;
        for (; pushed < due; ++pushed) frames.insert(frames.end(), 2, float(pushed));
        feed.push(frames.data(), frames.size() / 2, now);
    }
    void pull() {
        nextPull += int64_t(double(Pull) * 1e9 / Rate / serverSpeed);
        feed.playOut(out.data(), Pull, now, downstream);
        const double first = out[0];
        if (first > 0) {
            // Played at now + downstream, due when the machine's clock reached its number.
            lags.push_back({now, double(now + downstream) / Ms - first * 1e3 / Rate});
            if (lastPlayed > 0) worstStep = std::max(worstStep, first - lastPlayed - Pull);
            lastPlayed = out[2 * (Pull - 1)];
        }
    }
    // The median latency over [from, to) in ms.
    double lagMs(int64_t from, int64_t to) const {
        std::vector<double> v;
        for (const Lag& l : lags)
            if (l.at >= from && l.at < to) v.push_back(l.ms);
        if (v.empty()) return -1;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double targetMs() const { return double(LiveTargetNs) / Ms; }
};

TEST(LiveFeed, HoldsItsTargetWhateverTheServerAndItsClockDo) {
    constexpr int64_t S = 1000 * LiveRig::Ms;
    const double target = double(LiveTargetNs) / LiveRig::Ms;
    struct Case {
        const char* name;
        double serverSpeed;
        int raiseMs;   // the server holds this much more from 20 s on
        double endMs;  // the latency held at the end
    };
    const Case cases[] = {
        {"steady", 1.0, 0, target},
        {"sound card 0.01 % slow", 0.9999, 0, target},
        {"sound card 0.01 % fast", 1.0001, 0, target},
        {"server raises its latency by 5 ms", 1.0, 5, target},
        {"and with a card 0.01 % slow", 0.9999, 5, target},
        // Beyond what the target leaves the ring: the target rises with it.
        {"server raises its latency by 30 ms", 1.0, 30, 25 + 30 + 20},
    };
    for (const Case& c : cases) {
        LiveRig rig;
        rig.serverSpeed = c.serverSpeed;
        rig.runTo(20 * S);
        rig.downstream += c.raiseMs * LiveRig::Ms;
        rig.runTo(180 * S);
        EXPECT_NEAR(rig.lagMs(5 * S, 10 * S), target, 1.0) << c.name;
        EXPECT_NEAR(rig.lagMs(170 * S, 180 * S), c.endMs, 1.0) << c.name;
        double most = 0, steepest = 0;
        for (size_t i = 1; i < rig.lags.size(); ++i) {
            most = std::max(most, rig.lags[i].ms);
            if (std::abs(rig.lags[i].at - 20 * S) > 100 * LiveRig::Ms)
                steepest = std::max(steepest, std::abs(rig.lags[i].ms - rig.lags[i - 1].ms));
        }
        // Taken back smoothly: from one pull to the next (5.8 ms) the largest correction moves
        // it by 0.03 ms; the frame numbers that measure it are good to about 0.1 ms.
        EXPECT_LT(steepest, 0.3) << c.name << ": the latency jumped";
        EXPECT_LT(most, std::max(target, c.endMs) + c.raiseMs + 1) << c.name;
        EXPECT_EQ(rig.feed.underruns(), 0u) << c.name;
        EXPECT_EQ(rig.feed.dropped(), 0u) << c.name;
        EXPECT_LT(rig.worstStep, 4.0) << c.name << ": frames were skipped";
    }
}

TEST(LiveFeed, AStalledMachineIsOneGapAndNoLostFrame) {
    constexpr int64_t S = 1000 * LiveRig::Ms;
    LiveRig rig;
    rig.stallFrom = 10 * S;
    rig.stallTo = 10 * S + 100 * LiveRig::Ms;
    rig.runTo(90 * S);
    EXPECT_EQ(rig.feed.underruns(), 1u);
    EXPECT_EQ(rig.feed.dropped(), 0u);
    // After the gap the frames go on where they stopped, later, and the latency comes back.
    EXPECT_LT(rig.worstStep, 4.0);
    EXPECT_GT(rig.lagMs(11 * S, 12 * S), rig.targetMs() + 20);
    EXPECT_NEAR(rig.lagMs(85 * S, 90 * S), rig.targetMs(), 2.0);
}

TEST(LiveFeed, StartsOnceFramesHaveWaitedTheTargetLetsLeadingSilenceGoAndDrainsAtClose) {
    constexpr int64_t Ms = LiveRig::Ms;
    LiveFeed feed(LiveRig::Rate, LiveTargetNs);
    std::vector<float> out(2 * LiveRig::Pull);
    // Nothing handed over: silence, and no gap.
    feed.playOut(out.data(), LiveRig::Pull, 0, 25 * Ms);
    EXPECT_EQ(feed.underruns(), 0u);

    // A second of silence handed over before the audio thread first asks (a driver that started
    // late), then sound as it comes due: the silence beyond the target is let go, and the sound
    // plays the target after it was due (at 1 s), not late by the silence.
    const std::vector<float> silence(2 * LiveRig::Rate, 0.0f), sound(2 * 441, 0.5f);
    feed.push(silence.data(), LiveRig::Rate, 1000 * Ms);
    int64_t now = 1000 * Ms;
    int64_t heard = -1;
    for (int i = 0; i < 20 && heard < 0; ++i) {
        now += 10 * Ms;
        feed.push(sound.data(), 441, now);
        for (int pull = 0; pull < 2 && heard < 0; ++pull) {
            feed.playOut(out.data(), 220, now + pull * 5 * Ms, 25 * Ms);
            for (size_t f = 0; f < 220 && heard < 0; ++f)
                if (out[2 * f] > 0.25f)
                    heard = now + pull * 5 * Ms + 25 * Ms + int64_t(f) * 1'000'000'000 / 44100;
        }
    }
    ASSERT_GE(heard, 0) << "the sound never played";
    EXPECT_NEAR(double(heard - 1000 * Ms) / Ms, double(LiveTargetNs) / Ms, 6.0);
    EXPECT_EQ(feed.underruns(), 0u);

    // At close what is left plays out at once and running dry is no gap.
    const uint64_t before = feed.underruns();
    feed.push(sound.data(), 10, now);
    feed.startDraining();
    for (int i = 0; i < 30; ++i) feed.playOut(out.data(), LiveRig::Pull, now += 5 * Ms, 25 * Ms);
    EXPECT_EQ(feed.waiting(), 0u);
    EXPECT_EQ(feed.underruns(), before);
}

uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
}

TEST(OutputChoice, ModesAndFormatsByPrefixOrByExtension) {
    struct Case {
        const char* output;
        std::optional<OutputMode> mode;  // nothing: refused
        SoundFormat format;
        const char* path;
    };
    constexpr auto File = OutputMode::File;
    const Case cases[] = {
        {"", OutputMode::Auto, SoundFormat::Wav, ""},
        {"auto", OutputMode::Auto, SoundFormat::Wav, ""},
        {"audio", OutputMode::Audio, SoundFormat::Wav, ""},
        {"jack", OutputMode::Jack, SoundFormat::Wav, ""},
        {"none", OutputMode::None, SoundFormat::Wav, ""},
        {"wav:a b.wav", File, SoundFormat::Wav, "a b.wav"},
        {"flac:out.flac", File, SoundFormat::Flac, "out.flac"},
        {"ogg:-", File, SoundFormat::Ogg, "-"},
        {"wav:-", File, SoundFormat::Wav, "-"},
        {"WAV:x.wav", File, SoundFormat::Wav, "x.wav"},  // a prefix in any case
        {"Flac:-", File, SoundFormat::Flac, "-"},
        {"ogg:take.1", File, SoundFormat::Ogg, "take.1"},  // an extension of no format
        {"songs/Song.FLAC", File, SoundFormat::Flac, "songs/Song.FLAC"},
        {"song.ogg", File, SoundFormat::Ogg, "song.ogg"},
        {"flac:", std::nullopt, {}, ""},
        {"wav:", std::nullopt, {}, ""},
        {"song.mp3", std::nullopt, {}, ""},
        {"dir.flac/song", std::nullopt, {}, ""},
        {"mp3:song.mp3", std::nullopt, {}, ""},
        {"speakers", std::nullopt, {}, ""},
    };
    // A prefix that the path's extension contradicts would write one format under another's name.
    const std::pair<const char*, const char*> contradicted[] = {
        {"flac:h.wav", "\"flac:h.wav\": the extension names WAV, the prefix flac"},
        {"WAV:named.FLAC", "\"WAV:named.FLAC\": the extension names FLAC, the prefix wav"},
    };
    for (const auto& [output, line] : contradicted) {
        std::string why;
        EXPECT_FALSE(parseOutputChoice(output, why)) << output;
        EXPECT_EQ(why, line);
    }
    for (const Case& c : cases) {
        std::string why;
        const auto o = parseOutputChoice(c.output, why);
        if (!c.mode) {
            EXPECT_FALSE(o) << c.output;
            EXPECT_EQ(
                why.rfind("\"" + std::string(c.output) + "\" is none of auto, audio, jack, none",
                          0),
                0u)
                << c.output << ": " << why;
            continue;
        }
        ASSERT_TRUE(o) << c.output << ": " << why;
        EXPECT_EQ(o->mode, *c.mode) << c.output;
        EXPECT_EQ(o->format, c.format) << c.output;
        EXPECT_EQ(o->file_path, c.path) << c.output;
        EXPECT_EQ(o->toStandardOutput(), c.path == std::string("-")) << c.output;
    }
}

// A ramp on the left and its negative on the right: samples that a coder does not get right
// by chance.
std::vector<int16_t> ramp(size_t frames) {
    std::vector<int16_t> s(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        s[2 * i] = int16_t(int(i * 7 % 20000) - 10000);
        s[2 * i + 1] = int16_t(-s[2 * i]);
    }
    return s;
}

struct Decoded {
    int format = 0;  // libsndfile's major format
    std::vector<int16_t> samples;
};

Decoded decode(const std::string& path) {
    Decoded d;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return d;
    d.format = info.format & SF_FORMAT_TYPEMASK;
    std::vector<int16_t> block(2 * 4096);
    sf_count_t n;
    while ((n = sf_readf_short(f, block.data(), 4096)) > 0)
        d.samples.insert(d.samples.end(), block.begin(), block.begin() + 2 * n);
    sf_close(f);
    return d;
}

// What a SoundFile writes to path, read from the FIFO there when fifo.
std::string writeSound(const std::string& path, bool fifo, SoundFormat format,
                       const std::vector<int16_t>& samples) {
    std::string got;
    std::thread reader;
    if (fifo) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        reader = std::thread([&] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
            ::close(fd);
        });
    }
    SoundFile file;
    std::string error;
    EXPECT_TRUE(file.open(path, format, 44100, "test", error)) << error;
    EXPECT_EQ(file.isStream(), fifo);
    // In pieces, as the renderer writes, past the WAV header's update after a second.
    for (size_t at = 0; at < samples.size(); at += 2 * 1024)
        EXPECT_TRUE(
            file.write(samples.data() + at, std::min<size_t>(1024, (samples.size() - at) / 2)));
    EXPECT_TRUE(file.finish());
    if (!fifo) return test::readFile(path);
    reader.join();
    return got;
}

TEST(SoundFile, WhatIsWrittenReadsBackInEveryFormatIntoAFileOrAStream) {
    const std::vector<int16_t> samples = ramp(66150);
    const std::map<SoundFormat, int> major = {
        {SoundFormat::Wav, SF_FORMAT_WAV},
        {SoundFormat::Flac, SF_FORMAT_FLAC},
        {SoundFormat::Ogg, SF_FORMAT_OGG},
    };
    for (const auto& f : SoundFormats) {
        for (bool fifo : {false, true}) {
            const std::string name = std::string(f.name) + (fifo ? " stream" : " file");
            test::TempDir tmp;
            const std::string bytes = writeSound((tmp / "out").string(), fifo, f.format, samples);
            const std::string copy = tmp.write("copy", bytes).string();
            const Decoded d = decode(copy);
            EXPECT_EQ(d.format, major.at(f.format)) << name;
            ASSERT_EQ(d.samples.size(), samples.size()) << name;
            if (f.format != SoundFormat::Ogg) {
                EXPECT_EQ(d.samples, samples) << name;
            }
            if (f.format != SoundFormat::Wav) continue;
            // The samples right after the header, once: nothing of a header update in a stream.
            ASSERT_EQ(bytes.size(), 44 + samples.size() * 2) << name;
            EXPECT_EQ(le32(bytes, 40), fifo ? WavStreamDataBytes : samples.size() * 2) << name;
            EXPECT_EQ(le32(bytes, 4), le32(bytes, 40) + 36) << name;
            // The canonical 44-byte PCM header, byte for byte as the kit has always written it.
            const std::string format(
                "fmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0", 24);
            EXPECT_EQ(bytes.substr(0, 4), "RIFF") << name;
            EXPECT_EQ(bytes.substr(8, 4), "WAVE") << name;
            EXPECT_EQ(bytes.substr(12, 24), format) << name;
            EXPECT_EQ(bytes.substr(36, 4), "data") << name;
        }
    }
}

// A disk that is full from the header on: in every format the failure is said by write and by
// finish, and what the encoder held is freed (the sanitizer build sees a leak).
TEST(SoundFile, AFullDiskFailsTheWriteAndTheFinishInEveryFormat) {
    const std::vector<int16_t> samples = ramp(4410);
    for (const auto& f : SoundFormats) {
        SCOPED_TRACE(f.name);
        SoundFile file;
        std::string error;
        ASSERT_TRUE(file.open("/dev/full", f.format, 44100, "test", error)) << error;
        errno = 0;
        EXPECT_FALSE(file.write(samples.data(), samples.size() / 2));
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_FALSE(file.write(samples.data(), 10)) << "nothing more after a failure";
        EXPECT_FALSE(file.finish());
        EXPECT_FALSE(file.isOpen());
    }
}

// The file size limit of the process (RLIMIT_FSIZE) for as long as it lives: a write past it
// fails as on a full disk, for any user.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = old_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

TEST(SoundFile, AfterAFailedWriteTheWavHeaderCountsOnlyTheFramesInTheFile) {
    test::TempDir tmp;
    const std::string path = (tmp / "out.wav").string();
    const std::vector<int16_t> samples(2 * 3000, 0x1234);
    // A limit inside the 1001st frame: a thousand whole frames fit, half of the next.
    for (size_t limit : {size_t(44 + 1000 * 4), size_t(44 + 1000 * 4 + 2)}) {
        SoundFile wav;
        std::string error;
        ASSERT_TRUE(wav.open(path, SoundFormat::Wav, 44100, "test", error)) << error;
        {
            FileSizeLimit fsize(limit);
            EXPECT_FALSE(wav.write(samples.data(), 3000));
            EXPECT_FALSE(wav.write(samples.data(), 10)) << "nothing more after a failure";
        }
        EXPECT_FALSE(wav.finish());
        const std::string b = test::readFile(path);
        ASSERT_EQ(b.size(), 44u + 1000 * 4) << "limit " << limit;
        EXPECT_EQ(le32(b, 40), 1000u * 4) << "limit " << limit;
        EXPECT_EQ(le32(b, 4), 36u + 1000 * 4) << "limit " << limit;
    }
}

void onAlarm(int) {}

TEST(SoundFile, AWriteThatASignalInterruptsGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers the FIFO reader and the timer signal can miss each other and the write
    // waits for ever (seen once in 600 s); the normal build keeps the check.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    test::TempDir tmp;
    const std::string fifo = (tmp / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that takes its time, so that writes wait on a full pipe while signals come.
    std::string got;
    std::thread reader([&] {
        sigset_t alarm;  // the signals go to the writer
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while ((n = ::read(fd, buf, sizeof buf)) != 0) {
            if (n > 0) got.append(buf, size_t(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
    });
    // The signals start once the FIFO is open: an open that a signal interrupts ends (so that
    // the signal is acted on), and its reader would then wait for ever.
    const std::vector<int16_t> samples(2 * 40000, 0x0102);
    SoundFile wav;
    std::string error;
    const bool opened = wav.open(fifo, SoundFormat::Wav, 44100, "test", error);
    struct sigaction sa {};
    sa.sa_handler = onAlarm;  // no SA_RESTART: a waiting write ends with EINTR
    struct sigaction old {};
    sigaction(SIGALRM, &sa, &old);
    itimerval every{{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    const bool written = opened && wav.write(samples.data(), 40000);
    const bool finished = wav.finish();

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    reader.join();
    ASSERT_TRUE(opened) << error;
    EXPECT_TRUE(written) << std::strerror(errno);
    EXPECT_TRUE(finished);
    EXPECT_EQ(got.size(), 44u + 40000 * 4);
}

// The output none renders nothing: the engine is never asked for a frame and no file is made;
// a WAV is asked for every frame up to the time reached.
TEST(Renderer, TheOutputNoneNeverRunsTheEngine) {
    constexpr uint64_t OneSecondCounts = 1193180;
    skq::test::TempDir dir;
    const std::string wav = (dir / "out.wav").string();
    struct Case {
        const char* name;
        OutputChoice choice;
        bool renders;
    };
    const Case cases[] = {{"none", {OutputMode::None, ""}, false},
                          {"wav", {OutputMode::File, wav}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t frames = 0;
        RenderEngine engine;
        engine.s16 = [&](int16_t* out, size_t n) {
            std::fill(out, out + 2 * n, int16_t(0));
            frames += n;
        };
        engine.sounding = [] { return false; };
        Renderer renderer("test", (dir / "auto.wav").string(), RenderSettings{.output = c.choice},
                          engine);
        std::string error;
        ASSERT_TRUE(renderer.open(true, "nothing", error)) << error;
        renderer.renderTo(0);
        renderer.renderTo(OneSecondCounts);
        renderer.close();
        if (c.renders) {
            EXPECT_GE(frames, 44100u);
        } else {
            EXPECT_EQ(frames, 0u);
        }
        EXPECT_EQ(std::filesystem::exists(wav), c.renders);
    }
}

}  // namespace
}  // namespace skq::driver
