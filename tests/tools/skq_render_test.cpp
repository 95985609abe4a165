// skq-render: the WAV check behind skipping, the command line and shards, and whole runs of the
// program over generated songs and a few openmsx songs, compared with tuneplay's own render of a
// song. The whole openmsx set is in skq_render_slow_test.cpp; the song length reader has tests of
// its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio/sound_file.h"
#include "midi/smf_length.h"
#include "support/render_run.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "tools/render/options.h"
#include "tools/render/song_claim.h"
#include "tools/render/sound_check.h"

namespace {

namespace fs = std::filesystem;
using namespace skq::render;
using namespace skq::midi;
using skq::devices::SoundFormat;
using skq::test::OpenMsxFolder;
using skq::test::readFile;
using skq::test::render;
using skq::test::run;
using skq::test::RunResult;
using skq::test::SmfBuilder;
using skq::test::TempDir;
using skq::test::wavIsWhole;
using skq::test::wavSeconds;
using ::testing::HasSubstr;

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
    // A file still being written holds the audio up to its header's last update.
    EXPECT_NEAR(wavSeconds(tmp.write("grow.wav", wav(66150, 44100)).string()), 1.0, 1e-9);
}

// A FLAC or Ogg Vorbis file is whole once finished and uncut, and only as its own format.
TEST(SkqRenderSoundCheck, AFlacOrOggFileIsWholeOnceFinishedAndUncut) {
    TempDir tmp;
    std::vector<int16_t> samples(2 * 22050);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i * 13 % 8000 - 4000);
    for (SoundFormat format : {SoundFormat::Flac, SoundFormat::Ogg}) {
        const char* name = skq::devices::soundFormatName(format).name;
        const std::string path = (tmp / (std::string("whole.") + name)).string();
        skq::devices::SoundFile file;
        std::string error;
        ASSERT_TRUE(file.open(path, format, 44100, "test", error)) << error;
        ASSERT_TRUE(file.write(samples.data(), samples.size() / 2));
        const std::string unfinished = readFile(path);
        ASSERT_TRUE(file.finish());
        const std::string whole = readFile(path);
        EXPECT_TRUE(soundIsWhole(path, format)) << name;
        EXPECT_NEAR(wavSeconds(path), 0.5, 1e-9) << name;
        EXPECT_FALSE(soundIsWhole(path, SoundFormat::Wav)) << name << " as a WAV";
        EXPECT_FALSE(soundIsWhole(tmp.write("unfinished", unfinished).string(), format)) << name;
        for (size_t cut : {whole.size() / 2, whole.size() - 100}) {
            EXPECT_FALSE(soundIsWhole(tmp.write("cut", whole.substr(0, cut)).string(), format))
                << name << " cut at " << cut;
        }
    }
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
        {{"--format=mp3", "a.mid"}, "--format: \"mp3\" is none of wav, flac, ogg"},
        {{"-o", "x.ogg", "--format=flac", "a.mid"},
         "--output x.ogg: the extension names Ogg Vorbis, --format flac"},
        {{"-o", "one.mp3", "a.mid"},
         "--output one.mp3: the extension .mp3 names none of wav, flac, ogg (or give --format)"},
        {{"--device=capture", "a.mid"}, "--device: \"capture\" is no MIDI device that renders"},
        {{"--device=1", "a.mid"}, "--device: \"1\" is no MIDI device that renders"},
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
    // The format: --format, else the extension of --output, else WAV; the names follow it.
    const std::vector<std::pair<std::vector<std::string>, SoundFormat>> formats = {
        {{"--format=flac", "-d", "out"}, SoundFormat::Flac},
        {{"--format", "ogg", "-o", "x.ogg"}, SoundFormat::Ogg},
        {{"-o", "x.FLAC"}, SoundFormat::Flac},
        {{"-o", "x"}, SoundFormat::Wav},
        {{"--format=wav", "-o", "x.raw"}, SoundFormat::Wav},
        {{"--format=flac", "-o", "-"}, SoundFormat::Flac},
    };
    for (auto [args, format] : formats) {
        args.push_back("a.mid");
        auto f = parse(args, error);
        ASSERT_TRUE(f) << args[1] << ": " << error;
        EXPECT_EQ(f->format, format) << args[1];
    }
    auto flac = parse({"--format=flac", "-d", "out", "a.mid"}, error);
    EXPECT_EQ(outputPath(*flac, "songs/a.mid"), "out/a.flac");
    auto stream = parse({"-o", "-", "a.mid"}, error);
    ASSERT_TRUE(stream) << error;
    EXPECT_TRUE(toStandardOutput(*stream));
}

// A list is read with bounds: a line is a path and a list a million lines at most, so /dev/zero
// or a runaway file is refused at once; a list of exactly the bounds is taken.
TEST(SkqRenderOptions, AListBeyondItsBoundsIsRefusedAtOnce) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::string list;  // a path, or the contents of a file written for it
        bool file;
        std::string error;  // empty: taken
    };
    const std::string longest(4096, 'a');
    const std::string lines = "a.mid" + std::string(1'000'000, '\n');
    const Case cases[] = {
        {"/dev/zero", "/dev/zero", true, "/dev/zero: line 1 holds a NUL byte, not a path"},
        {"a folder", tmp.path().string(), true, tmp.path().string() + ": is a folder"},
        {"a line of 4097 bytes", "a.mid\n" + longest + "b", false,
         "line 2 is longer than 4096 bytes, not a path"},
        {"a line of 4096 bytes", longest, false, ""},
        {"a million lines", lines, false, ""},
        {"a million and one lines", lines + "b.mid", false, "more than 1000000 lines"},
    };
    for (const auto& c : cases) {
        const std::string path = c.file ? c.list : tmp.write("list", c.list).string();
        std::string error;
        const auto o = parse({"--from-list", path}, error);
        ASSERT_TRUE(o) << c.name;
        const auto songs = selectSongs(*o, error);
        EXPECT_EQ(songs.has_value(), c.error.empty()) << c.name;
        if (!c.error.empty()) {
            EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
        }
    }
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

// A WAV is flushed to the disk before it takes its final name, and the folder after it: a crash
// leaves no WAV at its final name that is not whole. Seen through strace, where it may run.
TEST(SkqRenderProgram, AWavIsOnTheDiskBeforeItIsRenamed) {
    TempDir tmp;
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
    const auto song = tmp.write("song.mid", shortSong(1));
    const fs::path log = tmp / "calls.log";
    const fs::path out = tmp / "song.wav";
    const RunResult r = render(
        {"-f", "-y", "-e", "trace=fsync,rename,renameat,renameat2", "-o", log.string(),
         (skq::test::buildDir() / "skq-render").string(), "-q", "-o", out.string(), song.string()},
        tmp.path(), "/usr/bin/strace");
    if (r.exit_code != 0 && !fs::exists(out)) GTEST_SKIP() << "strace cannot run here: " << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string calls = readFile(log);
    const size_t renamed = calls.find("\", \"" + out.string() + "\"");
    ASSERT_NE(renamed, std::string::npos) << calls;
    const size_t line = calls.rfind('\n', renamed) + 1;
    const std::string temp =
        calls.substr(calls.find('"', line) + 1,
                     calls.find('"', calls.find('"', line) + 1) - calls.find('"', line) - 1);
    // "PID fsync(FD</path>) = 0": the temporary before the rename, the folder after it.
    auto fsyncOf = [&](const std::string& path, size_t from, bool before) {
        const std::string call = "<" + path + ">";  // then ") = 0", or "<unfinished ...>"
        for (size_t at = before ? calls.rfind(call, from) : calls.find(call, from);
             at != std::string::npos;
             at = before ? (at == 0 ? std::string::npos : calls.rfind(call, at - 1))
                         : calls.find(call, at + 1)) {
            const size_t start = calls.rfind('\n', at) + 1;
            // strace pads the pid with blanks to its width: the call follows the last of them.
            const size_t call_at = calls.find_first_not_of(' ', calls.find(' ', start));
            if (calls.compare(call_at, 6, "fsync(") == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(fsyncOf(temp, renamed, true)) << temp << "\n" << calls;
    EXPECT_TRUE(fsyncOf(tmp.path().string(), renamed, false)) << calls;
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

// A sound file as libsndfile reads it: its rate and its samples.
struct Sound {
    int rate_hz = 0;
    std::vector<int16_t> samples;
};

Sound readSound(const fs::path& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return sound;
    sound.rate_hz = info.samplerate;
    std::vector<int16_t> block(size_t(4096 * info.channels));
    sf_count_t n;
    while ((n = sf_readf_short(f, block.data(), 4096)) > 0)
        sound.samples.insert(sound.samples.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(f);
    return sound;
}

// The highest sample of a sound file.
int peakOf(const fs::path& path) {
    int peak = 0;
    for (int16_t v : readSound(path).samples) peak = std::max(peak, std::abs(int(v)));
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

        EXPECT_EQ(readSound(tmp / wav).rate_hz, 48000) << c.device;
        const double seconds = wavSeconds((tmp / wav).string());
        EXPECT_GE(seconds, length) << c.device;
        EXPECT_LE(seconds, length + 2.1) << c.device;
        EXPECT_EQ(readSound(tmp / usual).rate_hz, 44100) << c.device;
        EXPECT_NEAR(wavSeconds((tmp / plain).string()), wavSeconds((tmp / usual).string()), 0.011)
            << c.device << ": the same song, the same time";

        const int loud = peakOf(tmp / wav), quiet = peakOf(tmp / plain);
        ASSERT_GT(quiet, 100) << c.device << ": the note sounds";
        EXPECT_NEAR(double(loud) / quiet, 0.5 / c.default_gain, 0.1 * 0.5 / c.default_gain)
            << c.device;
    }
}

// An output is written only where a plain file or nothing is: a device or a FIFO, itself or at
// the end of a link, and a song of the run (by its name or through a link) are refused with one
// line each and left as they were, and a link to a file is followed.
TEST(SkqRenderProgram, AnOutputThatIsNoPlainFileOrASongIsRefusedAndLeftAsItWas) {
    TempDir tmp;
    const std::string song = shortSong(2);
    tmp.write("s.mid", song);
    tmp.write("x.wav", song);  // a song whose name ends in .wav
    tmp.write("y.mid", song);
    fs::create_symlink("y.mid", tmp / "y-link.mid");
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "fifos");
    ASSERT_EQ(mkfifo((tmp / "fifos" / "s.wav").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", tmp / "null.wav");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // on standard error, in any order
        fs::path left;                   // unchanged afterwards: its type, and a song its bytes
        fs::file_type type;
    };
    const Case cases[] = {
        {{"-o", "fifo", "s.mid"},
         {"skq-render: s.mid: fifo is not a plain file; not replaced"},
         tmp / "fifo",
         fs::file_type::fifo},
        {{"-d", "fifos", "s.mid"},
         {"skq-render: s.mid: fifos/s.wav is not a plain file; not replaced"},
         tmp / "fifos" / "s.wav",
         fs::file_type::fifo},
        {{"-o", "null.wav", "s.mid"},
         {"skq-render: s.mid: null.wav (a link to /dev/null) is not a plain file; not replaced"},
         "/dev/null",
         fs::file_type::character},
        {{"--format=wav", "-o", "s.mid", "s.mid"},
         {"skq-render: s.mid: would be written to s.mid, which is the song itself"},
         tmp / "s.mid",
         fs::file_type::regular},
        {{"-f", "-d", ".", "x.wav"},
         {"skq-render: x.wav: would be written to ./x.wav, which is the song itself"},
         tmp / "x.wav",
         fs::file_type::regular},
        {{"--format=wav", "-o", "y-link.mid", "y.mid"},
         {"skq-render: y.mid: would be written to y-link.mid, which is the song itself"},
         tmp / "y.mid",
         fs::file_type::regular},
        {{"-f", "-d", ".", "y.mid", "y.wav"},
         {"skq-render: y.mid: would be written to ./y.wav, which is the song y.wav"},
         tmp / "y.mid",
         fs::file_type::regular},
    };
    tmp.write("y.wav", song);
    skq::test::RunOptions o;
    o.cwd = tmp.path();
    o.timeout_s = 60;  // a FIFO opened as it is would wait for a writer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const auto r = run("skq-render", c.args, o);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        for (const auto& line : c.lines) EXPECT_THAT(r.err, HasSubstr(line + "\n"));
        if (c.args.size() == 3 || c.args[0] == "--format=wav") {
            EXPECT_EQ(countLines(r.err, "\n"), 1u) << r.err;
        }
        EXPECT_EQ(fs::symlink_status(c.left).type(), c.type);
        if (c.type == fs::file_type::regular) {
            EXPECT_EQ(readFile(c.left), song);
        }
    }
    EXPECT_TRUE(fs::is_symlink(tmp / "null.wav"));
    EXPECT_EQ(readFile(tmp / "x.wav"), song);
    EXPECT_EQ(readFile(tmp / "y.wav"), song);

    // A link to a WAV elsewhere: the WAV is rendered where the link leads, and the link stays.
    fs::create_directory(tmp / "kept");
    tmp.write("kept/old.wav", "an older render");
    fs::create_symlink("kept/old.wav", tmp / "linked.wav");
    const auto r = render({"-o", "linked.wav", "s.mid"}, tmp.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(tmp / "linked.wav"));
    EXPECT_TRUE(wavIsWhole((tmp / "kept" / "old.wav").string()));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "kept")) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary left";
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

// skq-render in tmp/bin beside a stand-in tuneplay that starts its part, writes its pid into
// the file returned, and sleeps for ten minutes: a render that some run holds.
fs::path sleepingRenders(const TempDir& tmp) {
    fs::create_directories(tmp / "bin");
    fs::copy_file(skq::test::buildDir() / "skq-render", tmp / "bin" / "skq-render");
    const fs::path childPid = tmp / "child.pid";
    tmp.write("bin/tuneplay", "#!/bin/sh\nprintf part > \"${SKQ_OUTPUT#wav:}\"\necho $$ > " +
                                  childPid.string() + "\nexec sleep 600\n");
    fs::permissions(tmp / "bin" / "tuneplay", fs::perms::owner_all);
    return childPid;
}

// skq-render ended by SIGKILL takes its renders with it (here a tuneplay that would sleep for ten
// minutes), and a rerun removes the parts of its songs that no run holds, not those of songs it
// was not given.
TEST(SkqRenderProgram, AKilledRunEndsItsRendersAndARerunRemovesItsParts) {
    TempDir tmp;
    tmp.write("song.mid", shortSong(0));
    const fs::path childPid = sleepingRenders(tmp);
    const std::string script =
        "\"$1\" -j1 -d out song.mid & p=$!; n=0; "
        "until [ -s child.pid ] || [ $n -ge 3000 ]; do sleep 0.01; n=$((n+1)); done; "
        "kill -KILL $p; wait $p; echo $p";
    skq::test::RunOptions o;
    o.cwd = tmp.path();
    o.env["TMPDIR"] = tmp.path().string();
    o.timeout_s = 120;
    const RunResult killed =
        run("/bin/sh", {"-c", script, "sh", (tmp / "bin" / "skq-render").string()}, o);
    const std::string renderPid = killed.out.substr(0, killed.out.find('\n'));
    const pid_t child = pid_t(std::stol("0" + readFile(childPid)));
    ASSERT_GT(child, 0) << "the render never started: " << killed.err;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = ::kill(child, 0) != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_TRUE(ended) << "the render outlived skq-render";

    const fs::path left = tmp / "out" / (".song.wav." + renderPid + ".part");
    ASSERT_TRUE(fs::exists(left));
    const fs::path running = tmp.write("out/.song.wav." + std::to_string(getpid()) + ".part", "");
    const fs::path other = tmp.write("out/.other.wav." + renderPid + ".part", "");
    const RunResult rerun = render({"-d", "out", "song.mid"}, tmp.path());
    ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
    EXPECT_FALSE(fs::exists(left)) << "the killed run's part";
    // The lock decides, not the number: nobody holds the song, so no run writes this part.
    EXPECT_FALSE(fs::exists(running)) << "a part whose song nobody holds, its number alive";
    EXPECT_TRUE(fs::exists(other)) << "the part of a song not rendered now";
    EXPECT_TRUE(wavIsWhole((tmp / "out" / "song.wav").string()));
}

// FLAC and Ogg Vorbis renders are whole and named by their format; a FLAC decodes (by flac too)
// to exactly the WAV's samples. One song goes to standard output as a stream with the notes on
// standard error, its samples the file render's, through sox as well; a reader that goes away
// fails it in one line.
TEST(SkqRenderProgram, FlacAndOggFilesAndTheStreamOnStandardOutput) {
    TempDir tmp;
    tmp.write("s.mid", shortSong(4));
    for (const char* format : {"wav", "flac", "ogg"}) {
        auto r = render({std::string("--format=") + format, "-d", "out", "s.mid"}, tmp.path());
        ASSERT_EQ(r.exit_code, 0) << format << r.out << r.err;
    }
    const Sound wav = readSound(tmp / "out" / "s.wav");
    ASSERT_GT(wav.samples.size(), 44100u);
    EXPECT_TRUE(soundIsWhole((tmp / "out" / "s.flac").string(), SoundFormat::Flac));
    EXPECT_TRUE(soundIsWhole((tmp / "out" / "s.ogg").string(), SoundFormat::Ogg));
    EXPECT_TRUE(readSound(tmp / "out" / "s.flac").samples == wav.samples);
    EXPECT_EQ(readSound(tmp / "out" / "s.ogg").samples.size(), wav.samples.size());
    if (fs::exists("/usr/bin/flac")) {
        EXPECT_EQ(run("/usr/bin/flac", {"-s", "-t", (tmp / "out" / "s.flac").string()}).exit_code,
                  0);
    }
    // A rerun skips each whole file of its own format.
    auto r = render({"--format=flac", "-d", "out", "s.mid"}, tmp.path());
    EXPECT_THAT(r.out, HasSubstr("0 rendered, 1 skipped, 0 failed"));

    for (const char* format : {"wav", "flac"}) {
        skq::test::RunOptions o;
        o.cwd = tmp.path();
        o.stdout_to = skq::test::StdoutTo::Pipe;
        r = run("skq-render", {std::string("--format=") + format, "-o", "-", "s.mid"}, o);
        ASSERT_EQ(r.exit_code, 0) << format << r.err;
        EXPECT_EQ(r.out.substr(0, 4), std::string(format) == "wav" ? "RIFF" : "fLaC");
        EXPECT_TRUE(readSound(tmp.write("stream", r.out)).samples == wav.samples) << format;
        EXPECT_THAT(r.err, HasSubstr("standard output: rendered")) << format;
    }
    if (fs::exists("/usr/bin/sox")) {
        r = run("/bin/sh",
                {"-c", (skq::test::buildDir() / "skq-render").string() +
                           " -q -o - s.mid | sox -t wav - -n stat 2>&1"},
                {.env = {}, .cwd = tmp.path()});
        EXPECT_THAT(r.out, ::testing::ContainsRegex("Samples read: +" +
                                                    std::to_string(wav.samples.size()) + "\n"));
    }

    skq::test::RunOptions closed;
    closed.cwd = tmp.path();
    closed.stdout_to = skq::test::StdoutTo::ClosedPipe;
    r = run("skq-render", {"-o", "-", "s.mid"}, closed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("skq-render: s.mid: standard output was closed by its reader; the "
                                 "rest of the audio is lost (exit status 1)\n"));

    // A stream that cannot be written fails with the writer's own line and the system's reason,
    // not the last of the program's text.
    r = run("/bin/sh",
            {"-c", (skq::test::buildDir() / "skq-render").string() + " -o - s.mid >/dev/full"},
            {.env = {}, .cwd = tmp.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("skq-render: s.mid: synth: writing standard output (WAV) failed: "
                                 "No space left on device; the rest of the audio is lost"));
}

// An unfinished FLAC file tells how far it is, from its last frame's header, so that its bar
// moves as a WAV's does.
TEST(SkqRenderSoundCheck, AnUnfinishedFlacFileTellsHowFarItIs) {
    TempDir tmp;
    std::vector<int16_t> samples(2 * 44100 * 3);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i * 7 % 9000 - 4500);
    const std::string path = (tmp / "growing.flac").string();
    skq::devices::SoundFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, SoundFormat::Flac, 44100, "test", error)) << error;
    for (double written_s : {1.0, 2.0, 3.0}) {
        ASSERT_TRUE(file.write(samples.data(), 44100));
        const auto seconds = soundSeconds(tmp.write("copy.flac", readFile(path)).string());
        ASSERT_TRUE(seconds) << written_s;
        // Frames of at most 4608 samples are still in the encoder.
        EXPECT_LE(*seconds, written_s) << written_s;
        EXPECT_GE(*seconds, written_s - 2 * 4608.0 / 44100) << written_s;
    }
    ASSERT_TRUE(file.finish());
    EXPECT_NEAR(soundSeconds(path).value_or(0), 3.0, 1e-9);
    EXPECT_FALSE(soundSeconds(tmp.write("noise.flac", "fLaC" + std::string(400, '\xff')).string()));
}

// A song that is no plain file (a FIFO that would wait for a writer, a device) is refused in one
// line, to a file or to standard output, and the run goes on.
TEST(SkqRenderProgram, ASongThatIsNoPlainFileIsRefusedInOneLine) {
    TempDir tmp;
    ASSERT_EQ(mkfifo((tmp / "fifo.mid").c_str(), 0600), 0);
    tmp.write("s.mid", shortSong(1));
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"-d", "out", "fifo.mid", "s.mid"}, "skq-render: fifo.mid: is not a plain file\n"},
        {{"-o", "-", "fifo.mid"}, "skq-render: fifo.mid: is not a plain file\n"},
        {{"-d", "out", "/dev/zero"}, "skq-render: /dev/zero: is not a plain file\n"},
    };
    for (const auto& c : cases) {
        skq::test::RunOptions o;
        o.cwd = tmp.path();
        o.timeout_s = 20;  // a FIFO opened as it is waits for a writer for good
        o.stdout_to = c.args[1] == "-" ? skq::test::StdoutTo::Pipe : skq::test::StdoutTo::Captured;
        const auto r = run("skq-render", c.args, o);
        EXPECT_EQ(r.exit_code, 1) << c.args.back() << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.line)) << c.args.back();
        EXPECT_EQ(countLines(r.err, "skq-render: "), 1u) << r.err;
    }
    EXPECT_TRUE(wavIsWhole((tmp / "out" / "s.wav").string()));
}

// A relative --soundfont, SKQ_SOUNDFONT or SKQ_DRIVE_C means the same to every render as to
// skq-render, whose folder they are relative to.
TEST(SkqRenderProgram, RelativeSoundFontAndDrivePathsRender) {
    fs::path soundfont;
    for (const char* sf :
         {"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2"})
        if (fs::exists(sf) && soundfont.empty()) soundfont = sf;
    if (soundfont.empty()) GTEST_SKIP() << "no General MIDI SoundFont";
    TempDir tmp;
    tmp.write("s.mid", shortSong(2));
    fs::create_directory(tmp / "sf");
    fs::create_symlink(soundfont, tmp / "sf" / "gm.sf2");
    fs::create_symlink(skq::test::buildDir() / "data", tmp / "c");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"--soundfont", {"--soundfont", "sf/gm.sf2"}, {}},
        {"SKQ_SOUNDFONT", {}, {{"SKQ_SOUNDFONT", "sf/gm.sf2"}}},
        {"SKQ_DRIVE_C", {"--device=fm"}, {{"SKQ_DRIVE_C", "c"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (const char* a : {"-f", "-o", "out.wav", "s.mid"}) args.push_back(a);
        skq::test::RunOptions o;
        o.cwd = tmp.path();
        o.env = c.env;
        const auto r = run("skq-render", args, o);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        EXPECT_TRUE(wavIsWhole((tmp / "out.wav").string())) << c.name;
    }
}

// A run in another PID space holds a song (its part carries a number that is nobody here): a
// second run leaves that part alone while the lock is held, renders the other songs, and once
// the holder is gone removes the part and renders the song itself.
TEST(SkqRenderProgram, APartWhoseLockIsHeldInAnotherPidSpaceStays) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root";
    TempDir tmp;
    tmp.write("song.mid", shortSong(0));
    tmp.write("other.mid", shortSong(1));
    const fs::path childPid = sleepingRenders(tmp);
    // A number no process has here: the other space's run is given it.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 2);
    ::waitpid(gone, nullptr, 0);
    const std::string script = "cd " + tmp.path().string() + " && echo " +
                               std::to_string(gone - 1) +
                               " > /proc/sys/kernel/ns_last_pid; TMPDIR=" + tmp.path().string() +
                               " bin/skq-render -j1 -d out song.mid; true";
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::execl("/usr/bin/unshare", "unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    auto endHolder = [&] {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    };
    for (int i = 0; i < 3000 && !fs::exists(childPid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::path part;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp / "out", ec))
        if (e.path().extension() == ".part") part = e.path();
    if (part != tmp / "out" / (".song.wav." + std::to_string(gone) + ".part")) {
        endHolder();
        GTEST_SKIP() << "the other PID space did not give its run the number asked for: " << part;
    }
    RunResult second;
    std::thread run2([&] {
        second = render({"-j1", "-d", "out", "song.mid", "other.mid"}, tmp.path());
    });
    for (int i = 0; i < 6000 && !fs::exists(tmp / "out" / "other.wav"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool kept = fs::exists(part);
    endHolder();
    run2.join();
    EXPECT_TRUE(kept) << "the part of a run that holds its song";
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_THAT(second.out, HasSubstr("out/song.wav: waiting, another run renders it\n"));
    EXPECT_TRUE(wavIsWhole((tmp / "out" / "song.wav").string()));
    EXPECT_FALSE(fs::exists(part)) << "left once nobody held it";
}

// Two runs into one folder: a song that the other run made whole after this one listed it is
// skipped once its lock is taken, not rendered again. The other run is played by the first
// render, which writes the other song's whole file.
TEST(SkqRenderProgram, ASongMadeWholeMeanwhileIsSkippedOnceItsLockIsTaken) {
    TempDir tmp;
    tmp.write("a.mid", shortSong(0));
    tmp.write("b.mid", shortSong(1));
    const fs::path whole = tmp.write("whole.wav", wav(4410, 4410));
    fs::create_directories(tmp / "bin");
    fs::copy_file(skq::test::buildDir() / "skq-render", tmp / "bin" / "skq-render");
    const fs::path out = tmp / "out", log = tmp / "renders.log";
    tmp.write("bin/tuneplay", "#!/bin/sh\necho \"$1\" >> " + log.string() + "\ncase \"$1\" in\n" +
                                  "*a.mid) cp " + whole.string() + " " + (out / "b.wav").string() +
                                  ";;\n*) cp " + whole.string() + " " + (out / "a.wav").string() +
                                  ";;\nesac\ncp " + whole.string() + " \"${SKQ_OUTPUT#wav:}\"\n");
    fs::permissions(tmp / "bin" / "tuneplay", fs::perms::owner_all);
    const auto r = render({"-j1", "-d", "out", "a.mid", "b.mid"}, tmp.path(),
                          (tmp / "bin" / "skq-render").string());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("1 rendered, 1 skipped, 0 failed"));
    EXPECT_EQ(countLines(readFile(log), "\n"), 1u) << readFile(log);
}

// Every name the file system takes renders: a song name up to 255 bytes, whose lock and part
// names would pass that, and an output folder far longer than 1024 bytes; a rerun finds the
// file whole, and nothing but it is left.
TEST(SkqRenderProgram, LongNamesRender) {
    TempDir tmp;
    const std::string song = shortSong(2);
    std::string deep = "deep";
    for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, char('a' + i));
    struct Case {
        size_t name_bytes;
        bool deep;
    };
    for (const Case c :
         {Case{241, false}, Case{251, false}, Case{255, false}, Case{8, true}, Case{251, true}}) {
        const std::string name = std::string(c.name_bytes - 4, 'n') + ".mid";
        const std::string what =
            std::to_string(c.name_bytes) + " bytes" + (c.deep ? ", deep folder" : "");
        tmp.write(name, song);
        const fs::path dir = c.deep ? tmp / deep : tmp / ("out" + std::to_string(c.name_bytes));
        const fs::path wavPath = dir / (name.substr(0, name.size() - 4) + ".wav");
        auto r = render({"-d", dir.string(), name}, tmp.path());
        EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
        EXPECT_TRUE(wavIsWhole(wavPath.string())) << what;
        r = render({"-d", dir.string(), name}, tmp.path());
        EXPECT_THAT(r.out, HasSubstr("0 rendered, 1 skipped, 0 failed")) << what << r.err;
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
        EXPECT_EQ(entries, 1u) << what;
        fs::remove(wavPath);
    }
}

// The same song under two names (x.mid and ./x.mid, or a link to it) is rendered once.
TEST(SkqRenderProgram, TheSameSongUnderTwoNamesIsTakenOnce) {
    TempDir tmp;
    tmp.write("x.mid", shortSong(3));
    fs::create_symlink("x.mid", tmp / "link.mid");
    const auto r = render({"-d", "out", "x.mid", "./x.mid", "link.mid"}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("1 rendered, 0 skipped, 0 failed"));
    EXPECT_TRUE(wavIsWhole((tmp / "out" / "link.wav").string()) ||
                wavIsWhole((tmp / "out" / "x.wav").string()));
}

// A valid song that plays nothing renders an empty file of its format, which a rerun skips; as
// a FLAC file of no audio reads as one of unknown length, that one is skipped with its reason.
TEST(SkqRenderProgram, AnEmptySongRendersAnEmptyFile) {
    TempDir tmp;
    SmfBuilder smf;
    smf.track().end();
    tmp.write("empty.mid", smf.bytes());
    const auto r = render({"--format=flac", "-d", "out", "empty.mid"}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("out/empty.flac: skipped, the song plays nothing"));
    EXPECT_FALSE(fs::exists(tmp / "out" / "empty.flac"));
    for (SoundFormat format : {SoundFormat::Wav, SoundFormat::Ogg}) {
        const auto& f = skq::devices::soundFormatName(format);
        const fs::path file = tmp / "out" / (std::string("empty") + f.extension);
        auto r = render({std::string("--format=") + f.name, "-d", "out", "empty.mid"}, tmp.path());
        EXPECT_EQ(r.exit_code, 0) << f.name << r.err;
        EXPECT_THAT(r.out, HasSubstr(": rendered")) << f.name;
        EXPECT_TRUE(soundIsWhole(file.string(), format)) << f.name;
        EXPECT_EQ(soundSeconds(file.string()).value_or(-1), 0.0) << f.name;
        r = render({std::string("--format=") + f.name, "-d", "out", "empty.mid"}, tmp.path());
        EXPECT_THAT(r.out, HasSubstr("0 rendered, 1 skipped, 0 failed")) << f.name;
    }
}

// --device names a MIDI device of the built-in device set by its backend or its preference
// level, the wavetable synthesizer included, and renders as tuneplay does on it.
TEST(SkqRenderProgram, AnyRenderingDeviceByNameOrLevel) {
    TempDir tmp;
    tmp.write("s.mid", shortSong(5));
    const std::vector<std::pair<std::string, std::string>> alike = {
        {"wavetable", "3"}, {"fm", "2"}, {"synth", "0"}};
    for (const auto& [name, level] : alike) {
        auto r = render({"--device=" + name, "-o", name + ".wav", "s.mid"}, tmp.path());
        ASSERT_EQ(r.exit_code, 0) << name << r.err;
        r = render({"--device", level, "-o", level + ".wav", "s.mid"}, tmp.path());
        ASSERT_EQ(r.exit_code, 0) << level << r.err;
        EXPECT_TRUE(wavIsWhole((tmp / (name + ".wav")).string())) << name;
        EXPECT_TRUE(readFile(tmp / (name + ".wav")) == readFile(tmp / (level + ".wav"))) << name;
    }
    skq::test::RunOptions o;
    o.cwd = tmp.path();
    o.env["SKQ_OUTPUT"] = "wav:" + (tmp / "tuneplay.wav").string();
    const auto t = run("tuneplay", {(tmp / "s.mid").string(), "-P3"}, o);
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_TRUE(readFile(tmp / "tuneplay.wav") == readFile(tmp / "wavetable.wav"));
}

}  // namespace
