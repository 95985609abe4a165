// The programs as Linux commands: the arguments that begin with "--" are theirs and are taken
// before anything else happens, and the one line on standard error that says where the sound
// goes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "support/run.h"
#include "support/smf_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using skq::test::RunResult;
using skq::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A capture device and a port that is a plain file, one folder holding the configuration, the
// preference state, the locks and whatever a run leaves in its current folder.
class Kit {
  public:
    Kit() {
        fs::create_directories(dir_ / "cwd");
        fs::create_directories(dir_ / "locks");
        dir_.write("portfile", "");
        config_ = dir_.write("driver.toml", R"([[device]]
class = "midi"
product = "Recorder"
backend = "capture"
smf = "take.mid"
preference = 0

[[device]]
class = "midi"
product = "Port"
backend = "port"
port = ")" + (dir_ / "portfile").string() + R"("
preference = 1
)");
    }
    RunResult operator()(const std::string& program, const std::vector<std::string>& args,
                         const std::string& config = {}) const {
        skq::test::RunOptions options;
        options.cwd = dir_ / "cwd";
        options.env = {{"SKQ_DRIVER_CONFIG", config.empty() ? config_.string() : config},
                       {"SKQ_STATE", state().string()},
                       {"SKQ_LOCK_DIR", (dir_ / "locks").string()}};
        return skq::test::run(program, args, options);
    }
    fs::path state() const { return dir_ / "preferences"; }
    const TempDir& dir() const { return dir_; }
    // What the runs left in their current folder.
    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "cwd"))
            names.insert(e.path().filename().string());
        return names;
    }

  private:
    TempDir dir_;
    fs::path config_;
};

size_t lines(const std::string& s) {
    return size_t(std::count(s.begin(), s.end(), '\n'));
}

TEST(LinuxOptions, HelpAndVersionPrintEndWithZeroAndChangeNothing) {
    Kit kit;
    ASSERT_EQ(kit("devrank", {"-2"}).exit_code, 0);  // a preference state to keep
    const std::string state = skq::test::readFile(kit.state());
    ASSERT_FALSE(state.empty());
    const std::string song = kit.dir().write("song.mid", skq::test::SmfBuilder().bytes()).string();

    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* begins;
    };
    const std::vector<Case> cases = {
        {"tuneplay", {"--help"}, "Usage: tuneplay SONG [OPTION]...\n"},
        {"tuneplay", {song, "P1", "--help"}, "Usage: tuneplay SONG [OPTION]...\n"},
        {"tuneplay", {"--version"}, "tuneplay (SKQ audio kit) 1."},
        {"devrank", {"--help"}, "Usage: devrank [OPTION]...\n"},
        {"devrank", {"+", "--help", "-"}, "Usage: devrank [OPTION]...\n"},
        {"devrank", {"--version", "+2"}, "devrank (SKQ audio kit) 1."},
        {"mkpatchlib", {"--help"}, "usage: mkpatchlib DESCRIPTION OUTPUT\n"},
        {"mkpatchlib", {"--pad", "10", "--version"}, "mkpatchlib (SKQ audio kit) 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
        RunResult r = kit(c.program, c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind(c.begins, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(skq::test::readFile(kit.state()), state);
        EXPECT_TRUE(kit.left().empty());
    }

    // The DOS program's version follows the kit's; the banner is not printed.
    RunResult v = kit("devrank", {"--version"});
    EXPECT_EQ(lines(v.out), 2u);
    EXPECT_NE(v.out.find("\nDOS program: TALMO SKQ Preference setting Program, 01.00\n"),
              std::string::npos);

    // Nothing is read before the "--" arguments are taken: a broken device file does not stop
    // them.
    const std::string broken = kit.dir().write("broken.toml", "[[device]\n").string();
    for (const char* program : {"tuneplay", "devrank"}) {
        SCOPED_TRACE(program);
        RunResult r = kit(program, {"--help"}, broken);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(kit(program, {}, broken).exit_code, 1);  // as it is without them
    }
}

// Output that cannot be written (a full disk, a closed descriptor) is one line on standard error
// and status 1, whichever program and whichever way it ends.
TEST(LinuxOptions, StandardOutputThatCannotBeWrittenIsOneLineAndStatusOne) {
    Kit kit;
    skq::test::SmfBuilder smf;
    smf.track().event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const auto song = kit.dir().write("song.mid", smf.bytes());
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"devrank", {}},
        {"devrank", {"L"}},
        {"devrank", {"--help"}},
        {"tuneplay", {}},
        {"tuneplay", {song.string()}},
        {"tuneplay", {"--length", song.string()}},
        {"tuneplay", {"--version"}},
        {"skq-render", {"--help"}},
        {"skq-render", {"--version"}},
    };
    for (const char* redirect : {">/dev/full", ">&-"}) {
        for (const auto& c : cases) {
            std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + redirect,
                                             (skq::test::buildDir() / c.program).string()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunResult r = kit("/bin/sh", args);
            const std::string name =
                c.program + " " + (c.args.empty() ? "" : c.args[0] + " ") + redirect;
            EXPECT_EQ(r.exit_code, 1) << name << ": " << r.err;
            EXPECT_EQ(r.err.find(c.program + ": cannot write to standard output\n"),
                      r.err.rfind(c.program + ": cannot write to standard output\n"))
                << name << ": " << r.err;
            EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos)
                << name << ": " << r.err;
        }
    }
}

TEST(LinuxOptions, AnyOtherDoubleDashArgumentIsOneLineAndStatusTwo) {
    Kit kit;
    ASSERT_EQ(kit("devrank", {"-1"}).exit_code, 0);
    const std::string state = skq::test::readFile(kit.state());
    const std::string song =
        kit.dir()
            .write("song.mid",
                   [] {
                       skq::test::SmfBuilder smf;
                       smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).end(96);
                       return smf.bytes();
                   }())
            .string();

    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"devrank", {"--bogus"}, "--bogus"},
        {"devrank", {"+", "--bogus"}, "--bogus"},  // the + before it does not happen either
        {"devrank", {"--", "-1"}, "--"},
        {"devrank", {"--bogus", "--help"}, "--bogus"},  // the first one decides
        {"tuneplay", {"--bogus"}, "--bogus"},
        {"tuneplay", {song, "--bogus"}, "--bogus"},  // the song is not played
        {"tuneplay", {"--help=all"}, "--help=all"},
        {"mkpatchlib", {"--bogus", "a", "b"}, "--bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
        RunResult r = kit(c.program, c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(std::string(c.program) + ": unknown option " + c.named + " "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(skq::test::readFile(kit.state()), state);
        EXPECT_TRUE(kit.left().empty());
        EXPECT_EQ(skq::test::readFile(kit.dir() / "portfile"), "");
    }
}

// Every SKQ_ variable and every file of a manual page is in the program's --help, and so are
// the DOS option letters of its OPTIONS section.
TEST(LinuxOptions, HelpKeepsUpWithTheManualPage) {
    for (const char* program : {"tuneplay", "devrank"}) {
        SCOPED_TRACE(program);
        const std::string page =
            skq::test::readFile(skq::test::sourceDir() / "man" / (std::string(program) + ".1"));
        ASSERT_FALSE(page.empty());
        const std::string help = skq::test::run(program, {"--help"}).out;
        const std::regex variable("SKQ_[A-Z_]*[A-Z]");
        for (auto it = std::sregex_iterator(page.begin(), page.end(), variable);
             it != std::sregex_iterator(); ++it)
            EXPECT_NE(help.find(it->str()), std::string::npos) << it->str();
        for (const char* file : {"driver.toml", "skq/preferences", "skq/locks/", "share/skq"})
            EXPECT_NE(help.find(file), std::string::npos) << file;
    }
    const std::string help = skq::test::run("tuneplay", {"--help"}).out;
    for (const char* option :
         {"  A, A+, A-", "  Cfile", "  F ", "  H ", "  I ", "  K[+|-][n]", "  L ", "  Mfile",
          "  Pn", "  R[+|-][n]", "  S[n]", "  T[+|-][n]", "  V[n]", "  --length SONG"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // The defaults it gives are the machine's.
    const std::string memory = "  SKQ_DOS_MEMORY     DOS memory in KiB (default " +
                               std::to_string(skq::MachineConfig{}.dos_memory_kib) + ")\n";
    EXPECT_NE(help.find(memory), std::string::npos) << memory;
}

TEST(LinuxOptions, LengthIsThePlayingTimeAtTheTempoOfEveryTrack) {
    TempDir dir;
    skq::test::SmfBuilder smf;  // division 96
    // 960 ticks at 500000 us a quarter (5 s), then the second track's tempo, 300000 (3 s more
    // for its 960 ticks), and a third track that goes on 960 ticks after that (3 s).
    smf.track().tempo(0, 500000).end(1920);
    smf.track()
        .event(0, {0x90, 60, 64})
        .event(10, {62, 64})  // running status
        .event(0, {0xF0, 0x03, 0x7E, 0x7F, 0xF7})
        .tempo(950, 300000)
        .event(960, {0x80, 60, 0})
        .end();
    smf.track().event(0, {0xC0, 5}).end(2880);
    const auto song = dir.write("song.mid", smf.bytes());
    RunResult r = skq::test::run("tuneplay", {"--length", song.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0:11\n");
    EXPECT_EQ(r.err, "");

    const auto notMidi = dir.write("text.mid", "not a MIDI file");
    for (const auto& args : {std::vector<std::string>{"--length", notMidi.string()},
                             std::vector<std::string>{"--length", (dir / "none.mid").string()}}) {
        r = skq::test::run("tuneplay", args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1u) << r.err;
    }
    r = skq::test::run("tuneplay", {"--length"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(lines(r.err), 1u) << r.err;

    // Several songs: a line each with its name; one that the player would not play through
    // gives its reason and the status 1, and the others still get their line.
    r = skq::test::run("tuneplay", {"--length", song.string(), notMidi.string(), song.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, song.string() + ": 0:11\n" + song.string() + ": 0:11\n");
    EXPECT_EQ(r.err,
              "tuneplay: " + notMidi.string() + ": not a Standard MIDI File (no MThd header)\n");
    r = skq::test::run("tuneplay", {song.string(), "--length", song.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
}

// What a Linux user's habits mean to the DOS programs stays as it was on standard output and in
// the exit code; one line on standard error says what the DOS program took the argument for, or
// why it failed where its own line does not say.
TEST(LinuxHabits, ADosMeaningKeepsItsOutputAndGetsOneLineOnStandardError) {
    Kit kit;
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const std::string song = kit.dir().write("song.mid", smf.bytes()).string();
    const std::string other = kit.dir().write("keep_on_rolling.mid", smf.bytes()).string();
    const std::string third = kit.dir().write("moo.mid", smf.bytes()).string();
    const std::string capture = "capture: recording what it receives into the MIDI file " +
                                (kit.dir() / "cwd" / "take.mid").string() + "\n";
    const std::string lowered =
        "every device's preference number was lowered by one (never below 0) and saved; "
        "devrank + raises it by one, and devrank --help is the help\n";
    const std::string songFirst =
        ": cannot be opened: No such file or directory; the song comes first (tuneplay SONG "
        "[OPTION]...), and tuneplay --help is the help\n";
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int exit_code;
        std::string out_ends;  // the DOS program's last lines
        std::string err;       // the whole of standard error
    };
    const std::vector<Case> cases = {
        {"devrank",
         {"-h"},
         0,
         "    Old setting = 1  New setting = 0\n",
         "devrank: -h is the DOS option \"-\": " + lowered},
        {"devrank",
         {"-help"},
         0,
         "    Old setting = 1  New setting = 0\n",
         "devrank: -help is the DOS option \"-\": " + lowered},
        {"devrank",
         {"-2", "-h"},
         0,
         "    Old setting = 1  New setting = 0\n",
         "devrank: -h is the DOS option \"-\": device 2's preference number was lowered by one "
         "(never below 0) and saved; devrank +2 raises it by one, and devrank --help is the "
         "help\n"},
        {"devrank", {"-h", "h"}, 0, "visa versa.\n\n", ""},  // the help ended it: nothing changed
        {"devrank", {"-"}, 0, "    Old setting = 1  New setting = 0\n", ""},
        {"devrank", {"-h", "+"}, 0, "    Old setting = 1  New setting = 1\n", ""},
        {"tuneplay",
         {song, other, third},
         0,
         "",
         "tuneplay: " + other +
             " (and 1 more) is read as a DOS option, not played: tuneplay plays one song (for "
             "several: skq-render, or a loop: for f in *.mid; do tuneplay \"$f\"; done)\n" +
             capture},
        {"tuneplay", {song, "-h"}, 0, "", capture},  // channels 13 to 16 muted, as ever
        {"tuneplay",
         {"-P1", song},
         1,
         "cannot open the MIDI file!\n",
         capture + "tuneplay: -P1" + songFirst},
        {"tuneplay",
         {"-h"},
         1,
         "cannot open the MIDI file!\n",
         capture + "tuneplay: -h" + songFirst},
        {"tuneplay",
         {"-P1", "x.mid"},
         255,
         "Bombing out! code = -1\n",
         "tuneplay: -P1" + songFirst},
        {"tuneplay",
         {"/nonexistent.mid"},
         1,
         "cannot open the MIDI file!\n",
         capture + "tuneplay: /nonexistent.mid: cannot be opened: No such file or directory\n"},
        {"tuneplay",
         {song, "-P4"},
         255,
         "Cannot find any installed SKQ devices!\n",
         "tuneplay: no MIDI device has preference level 4; the levels there are 0 (Recorder), "
         "1 (Port): -Pn plays on level n\n"},
        {"tuneplay", {song, "-P0x2", "P-0"}, 0, "", capture},  // the last P decides
        {"tuneplay",
         {song, "-P0x2"},
         255,
         "Cannot find any installed SKQ devices!\n",
         "tuneplay: no MIDI device has preference level 2; the levels there are 0 (Recorder), "
         "1 (Port): -Pn plays on level n\n"},
    };
    for (const auto& c : cases) {
        std::string name = c.program;
        for (const auto& a : c.args) name += " " + fs::path(a).filename().string();
        SCOPED_TRACE(name);
        fs::remove(kit.state());
        const RunResult r = kit(c.program, c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        EXPECT_TRUE(r.out.ends_with(c.out_ends)) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
    // The same song twice: the second is read as an option all the same (here /tmp/...: T).
    const RunResult twice = kit("tuneplay", {song, song});
    EXPECT_EQ(twice.exit_code, 0) << twice.out;
    EXPECT_THAT(twice.err, HasSubstr("tuneplay: " + song + " is read as a DOS option"));
}

// A process of the kit on the real clock, its standard output and error in files.
class Background {
  public:
    Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const fs::path& cwd, const fs::path& out, const fs::path& err) {
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (kv.rfind("SKQ_", 0) != 0 && kv.rfind("XDG_", 0) != 0) env_s.push_back(kv);
        }
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> words = args;
        words[0] = (skq::test::buildDir() / words[0]).string();
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool running() { return !ended_ && waitpid(pid_, &status_, WNOHANG) == 0; }
    int endWith(int sig) {
        kill(pid_, sig);
        waitpid(pid_, &status_, 0);
        ended_ = true;
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// A second player finds the device held: its DOS line stays, and one line names the holder. The
// holder, on the real clock, ignores Ctrl+C and says once that ESC stops it.
TEST(LinuxHabits, AHeldDeviceNamesItsHolderAndTheFirstCtrlCSaysEscStops) {
    Kit kit;
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const std::string song = kit.dir().write("song.mid", smf.bytes()).string();
    const std::map<std::string, std::string> env = {
        {"SKQ_DRIVER_CONFIG", (kit.dir() / "driver.toml").string()},
        {"SKQ_STATE", kit.state().string()},
        {"SKQ_LOCK_DIR", (kit.dir() / "locks").string()},
        {"SKQ_OUTPUT", "none"},
        {"SKQ_CLOCK", "real"},
        {"SKQ_KEYS", "3600:x"},  // a key still to come keeps it waiting
        {"XDG_RUNTIME_DIR", (kit.dir() / "run").string()}};
    // Receive-only: it opens the device and waits for ESC.
    Background holder({"tuneplay", "unused.mid", "-I"}, env, kit.dir() / "cwd",
                      kit.dir() / "holder.out", kit.dir() / "holder.err");
    ASSERT_GT(holder.pid(), 0);
    // The holder has the device once it says where the sound goes: a second player started
    // before that could take the device first (a slow start, as under the sanitizers).
    for (int i = 0; i < 600; ++i) {
        if (skq::test::readFile(kit.dir() / "holder.err").find("capture: ") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Until the holder has written its name beside the lock (a second player that comes in
    // between finds the lock and no name yet).
    RunResult second;
    for (int i = 0; i < 200; ++i) {
        second = kit("tuneplay", {song});
        if (second.exit_code == 255 && second.err.find(", pid ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(second.exit_code, 255);
    EXPECT_TRUE(second.out.ends_with("Cannot Open the installed devices!\n")) << second.out;
    EXPECT_EQ(second.err,
              "tuneplay: device 1 (Recorder) is held open by another program: "
              "tuneplay, pid " +
                  std::to_string(holder.pid()) + "\n");

    for (int i = 0; i < 3; ++i) {
        kill(holder.pid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(holder.running()) << "Ctrl+C does not stop it";
    const int status = holder.endWith(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(skq::test::readFile(kit.dir() / "holder.err"),
              "capture: recording what it receives into the MIDI file " +
                  (kit.dir() / "cwd" / "take.mid").string() +
                  "\ntuneplay: Ctrl+C does not stop the player: ESC stops it\n");
    EXPECT_THAT(skq::test::readFile(kit.dir() / "holder.out"),
                HasSubstr("Type [ESC] to exit the program\n"));
}

TEST(SoundGoes, OneLineNamesTheCaptureFileOrThePortAndADeviceLookSaysNothing) {
    Kit kit;
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const std::string song = kit.dir().write("song.mid", smf.bytes()).string();

    RunResult r = kit("tuneplay", {song});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path take = kit.dir() / "cwd" / "take.mid";
    EXPECT_EQ(r.err,
              "capture: recording what it receives into the MIDI file " + take.string() + "\n");
    EXPECT_TRUE(fs::exists(take));

    r = kit("tuneplay", {song, "P1"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "port: sending MIDI to " + (kit.dir() / "portfile").string() + "\n");

    // A look at a device opens it for a moment and sends nothing: it says nothing.
    fs::remove(take);
    for (const char* look : {"V1", "V2"}) {
        r = kit("devrank", {look});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "") << look;
    }
    EXPECT_FALSE(fs::exists(take));
}

// Output none says so in the same one line, where the audio would have gone. The variable's
// relative path is named as the file it stands for.
TEST(SoundGoes, TheSynthNamesItsWavAndTheSoundFontBehindALink) {
    const fs::path soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!fs::exists(soundfont)) GTEST_SKIP() << "needs timgm6mb-soundfont";
    TempDir dir;
    fs::create_symlink(soundfont, dir / "link.sf2");
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const auto song = dir.write("song.mid", smf.bytes());
    const std::pair<std::string, std::string> outputs[] = {
        {"wav:out.wav", "writing the audio to " + (dir / "out.wav").string()},
        {"none", "discarding the audio (output none)"},
    };
    for (const auto& [output, where] : outputs) {
        SCOPED_TRACE(output);
        skq::test::RunOptions options;
        options.cwd = dir.path();
        options.env = {{"SKQ_OUTPUT", output}, {"SKQ_SOUNDFONT", "link.sf2"}};
        RunResult r = skq::test::run("tuneplay", {song.string()}, options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "synth: " + where + ", SoundFont " + soundfont.string() +
                             " (SKQ_SOUNDFONT, through " + (dir / "link.sf2").string() + ")\n");
    }
}

TEST(SoundGoes, TheFmDeviceNamesItsWavAndItsPatchLibrary) {
    TempDir dir;
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const auto song = dir.write("song.mid", smf.bytes());
    const std::pair<std::string, std::string> outputs[] = {
        {"wav:out.wav", "writing the audio to " + (dir / "out.wav").string()},
        {"none", "discarding the audio (output none)"},
    };
    for (const auto& [output, where] : outputs) {
        SCOPED_TRACE(output);
        skq::test::RunOptions options;
        options.cwd = dir.path();
        options.env = {{"SKQ_OUTPUT", output},
                       {"SKQ_DRIVE_C", (skq::test::buildDir() / "data").string()}};
        RunResult r = skq::test::run("tuneplay", {song.string(), "-P2"}, options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "fm: " + where + ", patch library GENMIDI.KRL\n");
    }
}

// The samples of a sound file held in bytes, through libsndfile; nothing when it reads none.
std::vector<int16_t> samplesOf(const TempDir& dir, const std::string& bytes) {
    const auto path = dir.write("decoded", bytes);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int16_t> all;
    if (!f) return all;
    std::vector<int16_t> block(size_t(4096 * info.channels));
    sf_count_t n;
    while ((n = sf_readf_short(f, block.data(), 4096)) > 0)
        all.insert(all.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(f);
    return all;
}

// Audio on standard output: only the audio goes there, the program's own text goes to standard
// error, the samples are those of the same render into a file, and a reader that goes away ends
// it with one line and status 1.
TEST(SoundGoes, ToStandardOutputAsAStreamWithTheTextOnStandardError) {
    TempDir dir;
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(192, {0x80, 60, 0}).end(96);
    const auto song = dir.write("song.mid", smf.bytes());
    auto render = [&](const std::string& output, skq::test::StdoutTo to) {
        skq::test::RunOptions options;
        options.cwd = dir.path();
        options.stdout_to = to;
        options.env = {{"SKQ_OUTPUT", output},
                       {"SKQ_DRIVE_C", (skq::test::buildDir() / "data").string()}};
        return skq::test::run("tuneplay", {song.string(), "-P2"}, options);
    };
    RunResult r = render("wav:file.wav", skq::test::StdoutTo::Captured);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<int16_t> file = samplesOf(dir, skq::test::readFile(dir / "file.wav"));
    ASSERT_GT(file.size(), 44100u);

    const std::pair<const char*, const char*> streams[] = {{"wav:-", "RIFF"}, {"flac:-", "fLaC"}};
    for (const auto& [output, magic] : streams) {
        SCOPED_TRACE(output);
        r = render(output, skq::test::StdoutTo::Pipe);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 4), magic);
        EXPECT_THAT(r.err, HasSubstr("TALMO SKQ MIDI Output Test Program"));
        EXPECT_THAT(r.err, HasSubstr("fm: writing the audio to standard output ("));
        EXPECT_EQ(r.out.find("TALMO SKQ"), std::string::npos);
        EXPECT_TRUE(samplesOf(dir, r.out) == file) << "the samples of the file render";
    }

    r = render("wav:-", skq::test::StdoutTo::ClosedPipe);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("fm: standard output (WAV) was closed by its reader; the rest of "
                                 "the audio is lost\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("cannot write to standard output")));
}

// A device file whose one rendering device is the wavetable device, writing to standard output:
// the stream holds the audio alone, the samples of the same song rendered into a file (the
// program's text once went into it).
TEST(SoundGoes, TheWavetableDeviceOfTheDeviceFileStreamsTheAudioAloneToStandardOutput) {
    TempDir dir;
    skq::test::SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(0, {0xC0, 0})
        .event(0, {0x90, 60, 64})
        .event(192, {0x80, 60, 0})
        .end(96);
    const auto song = dir.write("song.mid", smf.bytes());
    auto render = [&](const std::string& output, skq::test::StdoutTo to) {
        const auto config = dir.write("driver.toml",
                                      "[[device]]\nclass = \"midi\"\n"
                                      "backend = \"wavetable\"\noutput = \"" +
                                          output + "\"\n");
        skq::test::RunOptions options;
        options.cwd = dir.path();
        options.stdout_to = to;
        options.env = {{"SKQ_OUTPUT", ""},
                       {"SKQ_DRIVER_CONFIG", config.string()},
                       {"SKQ_DRIVE_C", (skq::test::buildDir() / "data").string()}};
        return skq::test::run("tuneplay", {song.string()}, options);
    };
    RunResult r = render("wav:file.wav", skq::test::StdoutTo::Captured);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<int16_t> file = samplesOf(dir, skq::test::readFile(dir / "file.wav"));
    ASSERT_GT(file.size(), 44100u);

    r = render("wav:-", skq::test::StdoutTo::Pipe);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 4), "RIFF");
    EXPECT_EQ(r.out.find("TALMO SKQ"), std::string::npos) << "no program text in the audio";
    EXPECT_THAT(r.err, HasSubstr("TALMO SKQ MIDI Output Test Program"));
    EXPECT_THAT(r.err, HasSubstr("wavetable: writing the audio to standard output (WAV)"));
    EXPECT_TRUE(samplesOf(dir, r.out) == file) << "the samples of the file render";
}

// Where the audio goes is read with the device file and the environment: a bad `output` is an
// error of the file, naming its line and key, and a bad SKQ_OUTPUT one of the variable; either
// is one line and status 1 before anything plays.
TEST(SoundGoes, ABadOutputInTheDeviceFileOrInSkqOutputStopsTheStartWithOneLine) {
    TempDir dir;
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const auto song = dir.write("song.mid", smf.bytes());
    const auto config = dir.write("driver.toml",
                                  "[[device]]\nclass = \"midi\"\n"
                                  "backend = \"fm\"\noutput = \"out.mp3\"\n");
    const auto good = dir.write("good.toml", "[[device]]\nclass = \"midi\"\nbackend = \"fm\"\n");
    const std::string formats =
        "is none of auto, audio, jack, none, wav:PATH, flac:PATH, ogg:PATH, or a file name ending in "
        ".wav .flac .ogg\n";
    struct Case {
        const char* name;
        std::string config, skq_output, line;
    };
    const Case cases[] = {
        {"the device file", config.string(), "",
         config.string() + ":4: device.output: \"out.mp3\" " + formats},
        {"SKQ_OUTPUT", good.string(), "x.mp3", "SKQ_OUTPUT: \"x.mp3\" " + formats},
        {"SKQ_OUTPUT over a good file", good.string(), "-", "SKQ_OUTPUT: \"-\" " + formats},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        skq::test::RunOptions options;
        options.cwd = dir.path();
        options.env = {{"SKQ_OUTPUT", c.skq_output},
                       {"SKQ_DRIVER_CONFIG", c.config},
                       {"SKQ_DRIVE_C", (skq::test::buildDir() / "data").string()}};
        const RunResult r = skq::test::run("tuneplay", {song.string()}, options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "") << "nothing played";
        EXPECT_FALSE(fs::exists(dir / "skq-fm.wav"));
    }
}

// FluidSynth is loaded when a device first calls it: with a library of its name that cannot be
// loaded, the FM device renders as ever and the synth's open fails with the reason.
TEST(SoundGoes, OnlyTheSynthNeedsFluidSynth) {
    TempDir dir;
    dir.write(SKQ_FLUIDSYNTH_SONAME, "not a library");
    skq::test::SmfBuilder smf;
    smf.track().tempo(0, 500000).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end();
    const auto song = dir.write("song.mid", smf.bytes());
    skq::test::RunOptions options;
    options.cwd = dir.path();
    options.env = {{"LD_LIBRARY_PATH", dir.path().string()},
                   {"SKQ_OUTPUT", "wav:out.wav"},
                   {"SKQ_DRIVE_C", (skq::test::buildDir() / "data").string()}};

    RunResult fm = skq::test::run("tuneplay", {song.string(), "-P2"}, options);
    EXPECT_EQ(fm.exit_code, 0) << fm.out << fm.err;
    EXPECT_TRUE(fs::exists(dir / "out.wav"));

    RunResult synth = skq::test::run("tuneplay", {song.string()}, options);
    EXPECT_EQ(synth.exit_code, 255) << synth.out << synth.err;
    EXPECT_NE(synth.err.find("synth: FluidSynth cannot start: cannot load " +
                             (dir / SKQ_FLUIDSYNTH_SONAME).string()),
              std::string::npos)
        << synth.err;
}

}  // namespace
