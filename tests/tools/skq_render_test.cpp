// skq-render: the WAV check behind skipping, the command line and shards, and whole runs of the
// program over generated songs and a few openmsx songs, compared with tuneplay's own render of a
// song. The whole openmsx set is in skq_render_slow_test.cpp; the song length reader has tests of
// its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "midi/smf_length.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "tools/render/options.h"
#include "tools/render/song_claim.h"
#include "tools/render/wav_check.h"

namespace {

namespace fs = std::filesystem;
using namespace skq::render;
using namespace skq::midi;
using skq::test::readFile;
using skq::test::run;
using skq::test::RunResult;
using skq::test::SmfBuilder;
using skq::test::TempDir;
using ::testing::HasSubstr;

const fs::path OpenMsxFolder = "/usr/share/games/openttd/baseset/openmsx";

SongLength lengthOf(const std::string& bytes) {
    return songLength(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ---- WAV check ----

// A PCM WAV file as the synth writes it: 44-byte header, stereo 16-bit at 44100 Hz.
std::string wav(uint32_t frames, uint32_t declared_frames, uint32_t riff_extra = 0) {
    auto le = [](std::string& s, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s.push_back(char(v >> (8 * i)));
    };
    std::string w = "RIFF";
    le(w, 36 + declared_frames * 4 + riff_extra, 4);
    w += "WAVEfmt ";
    le(w, 16, 4);
    le(w, 1, 2);
    le(w, 2, 2);
    le(w, 44100, 4);
    le(w, 44100 * 4, 4);
    le(w, 4, 2);
    le(w, 16, 2);
    w += "data";
    le(w, declared_frames * 4, 4);
    w.append(size_t(frames) * 4, '\x11');
    return w;
}

TEST(SkqRenderWavCheck, WholeOnlyWhenTheHeaderSizesMatchTheFile) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::string bytes;
        bool whole;
    };
    const std::string full = wav(4410, 4410);
    const std::vector<Case> cases = {
        {"whole", full, true},
        {"no audio", wav(0, 0), true},
        {"cut by one byte", full.substr(0, full.size() - 1), false},
        {"header of a second, file still growing", wav(44100 + 500, 44100), false},
        {"one byte more", full + "x", false},
        {"RIFF size off", wav(4410, 4410, 2), false},
        {"header cut", full.substr(0, 30), false},
        {"not RIFF", "RIFX" + full.substr(4), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto path = tmp.write("case.wav", c.bytes);
        EXPECT_EQ(wavIsWhole(path.string()), c.whole) << c.name;
    }
    EXPECT_FALSE(wavIsWhole((tmp / "missing.wav").string()));
    EXPECT_NEAR(wavSecondsWritten(tmp.write("grow.wav", wav(66150, 44100)).string()), 1.5, 1e-9);
}

// ---- Command line and shards ----

std::optional<Options> parse(std::vector<std::string> args, std::string& error) {
    args.insert(args.begin(), "skq-render");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseOptions(int(args.size()), argv.data(), error);
}

TEST(SkqRenderOptions, RefusedWithOneLineNamingTheOption) {
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{}, "no song"},
        {{"--bogus", "a.mid"}, "--bogus"},
        {{"-x", "a.mid"}, "-x"},
        {{"-j"}, "needs a value"},
        {{"-j", "many", "a.mid"}, "--jobs"},
        {{"--device=opl", "a.mid"}, "--device"},
        {{"--rate=44", "a.mid"}, "--rate"},
        {{"--gain=loud", "a.mid"}, "--gain"},
        {{"--shard=4/4", "a.mid"}, "--shard"},
        {{"--shard=1", "a.mid"}, "--shard"},
        {{"-o", "x.wav", "-d", "out", "a.mid"}, "exclude"},
        {{"--force=1", "a.mid"}, "option --force takes no value"},
        {{"--quiet=yes", "a.mid"}, "option --quiet takes no value"},
        {{"-x.mid"}, "unknown option -x (a song whose name begins with - goes after --)"},
        {{"-o", "-", "a.mid"}, "standard output"},
    };
    for (const auto& [args, what] : cases) {
        std::string error;
        EXPECT_FALSE(parse(args, error)) << what;
        EXPECT_THAT(error, HasSubstr(what));
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(SkqRenderOptions, LongAndShortFormsAndTheOutputName) {
    std::string error;
    auto o = parse({"-j3", "--device", "synth", "--rate=48000", "--gain", "0.5", "--shard=1/3",
                    "-d", "out", "-f", "-q", "songs/a.MID", "b.mid"},
                   error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->jobs, 3u);
    EXPECT_EQ(o->rate_hz, 48000u);
    EXPECT_EQ(o->gain, 0.5);
    EXPECT_EQ(o->shard, 1u);
    EXPECT_EQ(o->shards, 3u);
    EXPECT_TRUE(o->force && o->quiet);
    EXPECT_EQ(outputPath(*o, "songs/a.MID"), "out/a.wav");
    auto d = parse({"a.mid"}, error);
    ASSERT_TRUE(d);
    EXPECT_GE(d->jobs, 1u);  // one per core
    EXPECT_EQ(outputPath(*d, "x/a.mid"), "./a.wav");
}

TEST(SkqRenderOptions, ShardsTakeEachSongOfTheSortedListOnce) {
    TempDir tmp;
    auto list = tmp.write("list", "g.mid\nc.mid\n\ne.mid\nb.mid\r\n");
    std::map<std::string, int> taken;
    for (int k = 0; k < 4; ++k) {
        std::string error;
        auto o = parse({"--shard=" + std::to_string(k) + "/4", "--from-list", list.string(),
                        "f.mid", "a.mid", "d.mid", "c.mid"},
                       error);
        ASSERT_TRUE(o) << error;
        auto songs = selectSongs(*o, error);
        ASSERT_TRUE(songs) << error;
        for (const auto& s : *songs) ++taken[s];
        if (k == 0) {
            EXPECT_EQ(*songs, (std::vector<std::string>{"a.mid", "e.mid"}));
        }
    }
    EXPECT_EQ(taken.size(), 7u);  // a..g, c once although named twice
    for (const auto& [song, n] : taken) EXPECT_EQ(n, 1) << song;

    std::string error;
    auto o = parse({"--from-list", (tmp / "none").string()}, error);
    ASSERT_TRUE(o);
    EXPECT_FALSE(selectSongs(*o, error));
    EXPECT_THAT(error, HasSubstr("cannot be read"));
    o = parse({"-o", "x.wav", "a.mid", "b.mid"}, error);
    ASSERT_TRUE(o);
    EXPECT_FALSE(selectSongs(*o, error));
    EXPECT_THAT(error, HasSubstr("--output"));
}

// ---- The program ----

// A short song of its own: the note differs per index, so each WAV differs.
std::string shortSong(int index) {
    SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(0, {0xC0, uint8_t(index)})
        .event(0, {0x90, uint8_t(48 + index), 0x60})
        .event(48, {0x80, uint8_t(48 + index), 0})
        .end();
    return smf.bytes();
}

RunResult render(const std::vector<std::string>& args, const fs::path& cwd) {
    skq::test::RunOptions o;
    o.cwd = cwd;
    o.timeout_s = 600;
    return run("skq-render", args, o);
}

// tuneplay's own render of song, with the built-in device set.
std::string tuneplayRender(const fs::path& song, const TempDir& tmp) {
    const fs::path out = tmp / ("ref-" + song.stem().string() + ".wav");
    skq::test::RunOptions o;
    o.cwd = tmp.path();
    o.env["SKQ_OUTPUT"] = "wav:" + out.string();
    auto r = run("tuneplay", {song.string()}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return readFile(out);
}

size_t countLines(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

TEST(SkqRenderProgram, AFailingSongIsNamedAndTheOthersGoOn) {
    TempDir tmp;
    std::vector<std::string> args = {"-j", "4", "-d", "out"};
    for (int i = 0; i < 3; ++i) {
        tmp.write("s" + std::to_string(i) + ".mid", shortSong(i));
        args.push_back("s" + std::to_string(i) + ".mid");
    }
    tmp.write("notes.mid", "these are notes, not a song\n");
    args.push_back("notes.mid");
    args.push_back("missing.mid");
    auto r = render(args, tmp.path());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("skq-render: notes.mid: not a Standard MIDI File"));
    EXPECT_THAT(r.err, HasSubstr("skq-render: missing.mid: cannot be read"));
    EXPECT_EQ(countLines(r.err, "\n"), 2u) << r.err;
    EXPECT_THAT(r.out, HasSubstr("3 rendered, 0 skipped, 2 failed"));
    for (int i = 0; i < 3; ++i) {
        const fs::path wav = tmp / "out" / ("s" + std::to_string(i) + ".wav");
        EXPECT_TRUE(wavIsWhole(wav.string())) << wav;
        if (i == 0) {
            EXPECT_EQ(readFile(wav), tuneplayRender(tmp / "s0.mid", tmp));
        }
    }
    // Nothing but the WAVs is left in the output folder.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "out")) ++entries;
    EXPECT_EQ(entries, 3u);
}

// A folder that takes no file is said once, before any song; a song whose name begins with "-"
// is not taken for options, and renders after "--".
TEST(SkqRenderProgram, TheOutputFolderAndDashNamesAreRefusedBeforeAnySong) {
    TempDir tmp;
    for (int i = 0; i < 3; ++i) tmp.write("s" + std::to_string(i) + ".mid", shortSong(i));
    fs::create_directory(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0555);
    // Permissions do not hold back root: then a folder no file can be made in.
    const std::string ro = ::geteuid() == 0 ? "/proc" : "ro";
    auto r = render({"-d", ro, "s0.mid", "s1.mid", "s2.mid"}, tmp.path());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("skq-render: " + ro + ": no file can be made in it: "));
    EXPECT_EQ(countLines(r.err, "\n"), 1u) << r.err;
    ::chmod((tmp / "ro").c_str(), 0755);

    tmp.write("-dash.mid", shortSong(3));
    r = render({"-dash.mid", "s0.mid"}, tmp.path());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("goes after --: skq-render [OPTION]... -- -dash.mid\n"));
    EXPECT_FALSE(fs::exists(tmp / "ash.mid"));
    r = render({"-d", "out", "--", "-dash.mid"}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(wavIsWhole((tmp / "out" / "-dash.wav").string()));
}

// A song that another run renders into the same folder is waited for and then skipped, not
// rendered twice; the claims leave no file behind.
TEST(SkqRenderProgram, ASongClaimedByAnotherRunIsWaitedForAndSkipped) {
    TempDir tmp;
    for (int i = 0; i < 3; ++i) tmp.write("s" + std::to_string(i) + ".mid", shortSong(i));
    fs::create_directory(tmp / "out");
    const fs::path claimed = tmp / "out" / "s0.wav";
    std::string error;
    auto claim = SongClaim::take(claimed.string(), error);
    ASSERT_TRUE(claim) << error;
    std::string otherRun;  // the WAV the other run writes while it holds the song
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        otherRun = wav(4410, 4410);
        tmp.write("out/s0.wav", otherRun);
        claim.reset();
    });
    auto r = render({"-j1", "-d", "out", "s0.mid", "s1.mid", "s2.mid"}, tmp.path());
    other.join();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("out/s0.wav: skipped, whole\n"));
    EXPECT_THAT(r.out, HasSubstr("2 rendered, 1 skipped, 0 failed"));
    EXPECT_EQ(readFile(claimed), otherRun);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "out")) ++entries;
    EXPECT_EQ(entries, 3u);
}

TEST(SkqRenderProgram, FourShardsRenderEachSongOnce) {
    TempDir tmp;
    std::string list;
    for (int i = 0; i < 9; ++i) {
        const std::string name = "song" + std::to_string(i) + ".mid";
        tmp.write(name, shortSong(i));
        list += name + "\n";
    }
    tmp.write("songs.txt", list);
    std::map<std::string, int> rendered;
    for (int k = 0; k < 4; ++k) {
        const std::string dir = "shard" + std::to_string(k);
        auto r = render(
            {"-j2", "--shard", std::to_string(k) + "/4", "--from-list", "songs.txt", "-d", dir},
            tmp.path());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const auto& e : fs::directory_iterator(tmp / dir)) {
            EXPECT_TRUE(wavIsWhole(e.path().string())) << e.path();
            ++rendered[e.path().filename().string()];
        }
    }
    ASSERT_EQ(rendered.size(), 9u);
    for (const auto& [wav, n] : rendered) EXPECT_EQ(n, 1) << wav;
}

TEST(SkqRenderProgram, TheDeviceIsRefusedInOneLineOrRenders) {
    TempDir tmp;
    tmp.write("s.mid", shortSong(1));
    auto r = render({"--device=fm", "-o", "fm.wav", "s.mid"}, tmp.path());
    if (r.exit_code == 0) {
        EXPECT_TRUE(wavIsWhole((tmp / "fm.wav").string()));
    } else {
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_THAT(r.err, ::testing::StartsWith("skq-render: --device fm: "));
        EXPECT_EQ(countLines(r.err, "\n"), 1u) << r.err;
    }
    r = render({"--soundfont", "none.sf2", "s.mid"}, tmp.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "skq-render: --soundfont none.sf2: cannot be read\n");
}

// The highest sample of a 16-bit WAV.
int peakOf(const fs::path& wav) {
    const auto format = readWavFormat(wav.string());
    const std::string bytes = readFile(wav);
    int peak = 0;
    for (size_t at = format ? size_t(format->data_offset) : bytes.size(); at + 1 < bytes.size();
         at += 2)
        peak = std::max(peak, std::abs(int(int16_t(uint8_t(bytes[at]) | bytes[at + 1] << 8))));
    return peak;
}

// --rate and --gain reach either device: the WAV's header has the rate, its length is the
// song's (and at most the 2 s release tail more) as at the default rate, and the gain scales
// the samples.
TEST(SkqRenderProgram, RateAndGainReachTheWavOfEitherDevice) {
    struct Case {
        const char* device;
        double default_gain;
    };
    const Case cases[] = {{"synth", 0.2}, {"fm", 1.0}};
    TempDir tmp;
    const std::string song = shortSong(3);
    tmp.write("s.mid", song);
    const double length = lengthOf(song).seconds;
    for (const auto& c : cases) {
        const std::string device = std::string("--device=") + c.device;
        const std::string wav = std::string(c.device) + ".wav";
        const std::string plain = std::string(c.device) + "-plain.wav";
        const std::string usual = std::string(c.device) + "-44100.wav";
        auto r =
            render({device, "--rate", "48000", "--gain", "0.5", "-o", wav, "s.mid"}, tmp.path());
        ASSERT_EQ(r.exit_code, 0) << c.device << r.out << r.err;
        r = render({device, "--rate=48000", "-o", plain, "s.mid"}, tmp.path());
        ASSERT_EQ(r.exit_code, 0) << c.device << r.out << r.err;
        r = render({device, "-o", usual, "s.mid"}, tmp.path());
        ASSERT_EQ(r.exit_code, 0) << c.device << r.out << r.err;

        const auto format = readWavFormat((tmp / wav).string());
        ASSERT_TRUE(format) << c.device;
        EXPECT_EQ(format->rate_hz, 48000u) << c.device;
        const double seconds = wavSecondsWritten((tmp / wav).string());
        EXPECT_GE(seconds, length) << c.device;
        EXPECT_LE(seconds, length + 2.1) << c.device;
        EXPECT_EQ(readWavFormat((tmp / usual).string())->rate_hz, 44100u) << c.device;
        EXPECT_NEAR(wavSecondsWritten((tmp / plain).string()),
                    wavSecondsWritten((tmp / usual).string()), 0.011)
            << c.device << ": the same song, the same time";

        const int loud = peakOf(tmp / wav), quiet = peakOf(tmp / plain);
        ASSERT_GT(quiet, 100) << c.device << ": the note sounds";
        EXPECT_NEAR(double(loud) / quiet, 0.5 / c.default_gain, 0.1 * 0.5 / c.default_gain)
            << c.device;
    }
}

// The three shortest openmsx songs at once. One WAV is tuneplay's own render of its song; a
// rerun skips the whole WAVs and renders a cut one again, alone, as it was among the others.
TEST(SkqRenderProgram, OpenMsxSongsInParallelAndARerun) {
    std::vector<std::pair<double, fs::path>> byLength;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(OpenMsxFolder, ec))
        if (e.path().extension() == ".mid")
            byLength.emplace_back(lengthOf(readFile(e.path())).seconds, e.path());
    if (byLength.size() < 3) GTEST_SKIP() << "the openttd-openmsx package is not installed";
    std::sort(byLength.begin(), byLength.end());
    std::vector<fs::path> songs;
    for (size_t i = 0; i < 3; ++i) songs.push_back(byLength[i].second);
    TempDir tmp;
    std::vector<std::string> args = {"-j", "3", "-d", "out/"};
    for (const auto& s : songs) args.push_back(s.string());
    auto wavOf = [&](const fs::path& song) {
        return tmp / "out" / (song.stem().string() + ".wav");
    };

    auto r = render(args, tmp.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("3 rendered, 0 skipped, 0 failed"));
    for (const auto& s : songs) EXPECT_TRUE(wavIsWhole(wavOf(s).string())) << s;
    EXPECT_TRUE(readFile(wavOf(songs[0])) == tuneplayRender(songs[0], tmp)) << songs[0];

    const fs::path cut = wavOf(songs[1]);
    const std::string before = readFile(cut);
    fs::resize_file(cut, before.size() / 2);
    r = render(args, tmp.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("1 rendered, 2 skipped, 0 failed"));
    EXPECT_THAT(r.out, HasSubstr(songs[1].stem().string() + ".wav: rendered"));
    EXPECT_TRUE(readFile(cut) == before) << songs[1];
}

}  // namespace
