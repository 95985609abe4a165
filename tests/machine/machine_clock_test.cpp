// The clocks: machine time moves the same way on both, a host that runs the machine late is
// caught up one timer interrupt at a time, the lag behind the host is bounded, the real clock
// runs ahead of the host at an idle only by the lead its devices allow, and a song sends the
// same messages at the same times on both clocks.
// Memory stays the same for a song 25 times longer with the same messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "boot/boot.h"
#include "guest/frame/frame.h"
#include "guest/tuneplay/tuneplay.h"
#include "host/machine_host.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/stalling_clock.h"
#include "support/tuneplay_rig.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

using test::ClockStall;
using test::SmfBuilder;
using test::TempDir;
using Messages = std::vector<std::vector<uint8_t>>;

constexpr uint64_t Ms = PitInputHz / 1000;
constexpr uint16_t Divisor = 1193;  // a timer interrupt about every millisecond

// A program's main loop as the player has it: the timer routine counts calls, each pass of the
// loop takes what came since the last pass, reaches a few poll points and idles.
struct LoopResult {
    uint64_t calls = 0;
    uint64_t passesWithTwoOrMore = 0;
    uint64_t maxLag = 0;      // after an idle
    uint64_t maxLagSeen = 0;  // anywhere in the loop
    uint64_t lagAtEnd = 0;
};

uint64_t timerCalls = 0;

LoopResult runLoop(std::vector<ClockStall> stalls, uint64_t until) {
    // Each stall shows at the first idle at or after its time, where the host's clock is looked at.
    test::StallingClock* clock = nullptr;
    Machine& m = test::resetMachineWithStalls(test::virtualMachine(), {}, &clock);
    size_t nextStall = 0;
    timerCalls = 0;
    m.setVector(PicTimerVector, m.bind(layout::ProgramCodeSegment, "count", [](CallFrame&) {
        ++timerCalls;
        machine().out(PicCommandPort, PicEndOfInterrupt);
        return 0u;
    }));
    m.out(PitControlPort, PitChannel0SquareWave);
    m.out(PitChannel0Port, uint8_t(Divisor));
    m.out(PitChannel0Port, uint8_t(Divisor >> 8));
    LoopResult r;
    uint64_t seen = 0;
    while (m.now() < until) {
        if (timerCalls - seen > 1) ++r.passesWithTwoOrMore;
        seen = timerCalls;
        for (int i = 0; i < 5; ++i) m.in(PicCommandPort);
        r.maxLagSeen = std::max(r.maxLagSeen, m.lagCounts());
        while (nextStall < stalls.size() && m.now() >= stalls[nextStall].at_counts)
            clock->stall(stalls[nextStall++].length_counts);
        m.idle();
        r.maxLag = std::max(r.maxLag, m.lagCounts());
    }
    r.calls = timerCalls;
    r.lagAtEnd = m.lagCounts();
    return r;
}

TEST(MachineClock, AHostStallLosesNoTickAndItsLagIsBounded) {
    const uint64_t until = 1000 * Ms;
    const LoopResult plain = runLoop({}, until);
    EXPECT_EQ(plain.calls, until / Divisor);
    EXPECT_EQ(plain.passesWithTwoOrMore, 0u);
    EXPECT_EQ(plain.maxLagSeen, 0u);

    const struct {
        const char* name;
        std::vector<ClockStall> stalls;
        uint64_t seen;  // the lag that a pass of the loop sees
        uint64_t lag;   // the lag the stalls leave at most, after an idle
    } cases[] = {
        {"50 ms in the middle", {{500 * Ms, 50 * Ms}}, 49 * Ms, 50 * Ms},
        {"two of 50 ms close together",
         {{300 * Ms, 50 * Ms}, {310 * Ms, 50 * Ms}},
         85 * Ms,
         100 * Ms},
        {"one of 240 ms", {{400 * Ms, 240 * Ms}}, 239 * Ms, 240 * Ms},
        // Beyond the bound: the machine goes on as if paused, nothing to catch up.
        {"a suspended host, 5 s", {{400 * Ms, 5000 * Ms}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoopResult r = runLoop(c.stalls, until);
        EXPECT_EQ(r.calls, plain.calls);
        EXPECT_EQ(r.passesWithTwoOrMore, 0u) << "two timer calls on one pass: a tick lost";
        EXPECT_GE(r.maxLagSeen, c.seen) << "the stall was not seen";
        EXPECT_LE(r.maxLag, c.lag);
        EXPECT_EQ(r.lagAtEnd, 0u) << "caught up by the end";
    }
}

// The real clock: machine time moves by the poll cost only, whatever the host's time, and an
// idle never lets it pass the host.
TEST(MachineClock, OnTheRealClockIdleWaitsForTheHost) {
    MachineConfig config = test::virtualMachine();
    config.clock = ClockKind::Real;
    Machine& m = resetMachine(config);
    m.out(PitControlPort, PitChannel0SquareWave);
    m.out(PitChannel0Port, uint8_t(Divisor));
    m.out(PitChannel0Port, uint8_t(Divisor >> 8));
    const uint64_t before = m.now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 100; ++i) m.in(PicCommandPort);
    EXPECT_EQ(m.now() - before, 100 * VirtualPollCostCounts);
    EXPECT_GT(m.hostNow(), 20 * Ms);

    // The 20 ms the host is ahead are caught up without waiting; then each idle waits for the
    // host to reach the event it moves on to.
    const uint64_t from = m.now();
    while (m.now() < from + 50 * Ms) {
        m.idle();
        EXPECT_LE(m.now(), m.hostNow() + VirtualPollCostCounts) << "ahead of the host";
    }
    EXPECT_GE(m.hostNow(), from + 50 * Ms);
}

// A host clock that stands still but for the machine's sleeps, which it counts: the real
// clock's pacing, played out without waiting.
class SleepCountingClock : public VirtualClock {
  public:
    void sleepUntil(uint64_t deadline_counts, std::chrono::nanoseconds longest,
                    const std::vector<int>& fds) override {
        ++sleeps;
        VirtualClock::sleepUntil(deadline_counts, longest, fds);
    }
    uint64_t sleeps = 0;
};

std::vector<uint64_t> callTimes;

// Running ahead of the host changes the host's waiting only: the same timer calls at the same
// machine times as on the virtual clock, the machine never further ahead than its lead at an
// idle, and a wake-up for a lead's worth of calls rather than for each.
TEST(MachineClock, RunningAheadGivesTheSameCallsWithFewerWakeUps) {
    constexpr uint16_t fast = 1407;  // a song timer of 848 calls a second
    const uint64_t until = 1000 * Ms;
    struct Case {
        const char* name;
        ClockKind clock;
        uint64_t lead;
        uint64_t wakeUpsAtMost;
    };
    const Case cases[] = {
        {"virtual clock", ClockKind::Virtual, 0, 0},
        {"real clock, no lead", ClockKind::Real, 0, 848},
        {"real clock, the default lead", ClockKind::Real, DefaultRunAheadCounts, 100},
        {"real clock, a lead of 4 ms", ClockKind::Real, 4 * Ms, 848 / 2},
    };
    std::vector<uint64_t> reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig config = test::virtualMachine();
        config.clock = c.clock;
        config.run_ahead_counts = c.lead;
        MachineHost host = host::machineHost(config);
        auto counting = std::make_unique<SleepCountingClock>();
        SleepCountingClock* clock = counting.get();
        host.clock = std::move(counting);
        Machine& m = resetMachine(config, std::move(host));
        m.allowRunAhead(true);
        EXPECT_EQ(m.leadCounts(), c.lead);
        callTimes.clear();
        m.setVector(PicTimerVector, m.bind(layout::ProgramCodeSegment, "stamp", [](CallFrame&) {
            callTimes.push_back(machine().now());
            machine().out(PicCommandPort, PicEndOfInterrupt);
            return 0u;
        }));
        m.out(PitControlPort, PitChannel0SquareWave);
        m.out(PitChannel0Port, uint8_t(fast));
        m.out(PitChannel0Port, uint8_t(fast >> 8));
        uint64_t ahead = 0;
        while (m.now() < until) {
            for (int i = 0; i < 5; ++i) m.in(PicCommandPort);
            m.idle();
            const uint64_t host_at = m.hostAt(m.now()), host_now = m.hostNow();
            if (host_at > host_now) ahead = std::max(ahead, host_at - host_now);
        }
        if (reference.empty()) {
            reference = callTimes;
            EXPECT_NEAR(double(reference.size()), 848.0, 2.0);
        }
        EXPECT_EQ(callTimes, reference) << "other calls or other machine times";
        // At an idle's end: its lead, and the poll points that idle itself and the loop cost.
        EXPECT_LE(ahead, c.lead + 8 * VirtualPollCostCounts) << "further ahead than the lead";
        if (c.clock == ClockKind::Real) {
            EXPECT_LE(clock->sleeps, c.wakeUpsAtMost);
            if (c.lead > 0) {
                EXPECT_GE(ahead, c.lead / 2) << "it did not run ahead";
            }
        }
    }
    // No lead while a device is open that cannot take messages ahead.
    Machine& m = resetMachine(test::virtualMachine());
    m.allowRunAhead(false);
    EXPECT_EQ(m.leadCounts(), 0u);
}

// The host times a device is handed never go back, and where the machine moves its mapping of
// machine time to host time (a lag forgiven at a new timer rate, or at an idle too far behind to
// catch up) nothing handed over is still ahead of the host: all of it is due, as it is on the
// tick-by-tick clock, so none goes out early or late against what follows.
TEST(MachineClock, AMappingMoveLeavesNothingHandedOverAheadOfTheHost) {
    constexpr uint16_t fast = 1407;
    const struct {
        const char* name;
        uint64_t busy;  // host time the program spends between two poll points
        bool newRate;   // then sets the timer's rate; else idles
        bool moves;     // the mapping must have moved
    } cases[] = {
        {"busy for less than the lead, then a new rate", 4 * Ms, true, false},
        {"busy for 100 ms, then a new rate", 100 * Ms, true, true},
        {"busy for 1 s, then an idle", 1000 * Ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig config = test::virtualMachine();
        config.clock = ClockKind::Real;
        MachineHost host = host::machineHost(config);
        auto owned = std::make_unique<VirtualClock>();
        VirtualClock* clock = owned.get();
        host.clock = std::move(owned);
        Machine& m = resetMachine(config, std::move(host));
        m.allowRunAhead(true);
        auto setRate = [&] {
            m.out(PitControlPort, PitChannel0SquareWave);
            m.out(PitChannel0Port, uint8_t(fast));
            m.out(PitChannel0Port, uint8_t(fast >> 8));
        };
        uint64_t handed = 0;  // the latest host time handed over
        auto handOver = [&] {
            const uint64_t at = m.hostAt(m.now());
            EXPECT_GE(at, handed) << "a host time before one handed over already";
            handed = std::max(handed, at);
        };
        auto play = [&](uint64_t counts) {
            const uint64_t until = m.now() + counts;
            while (m.now() < until) {
                for (int i = 0; i < 5; ++i) m.in(PicCommandPort);
                m.idle();
                handOver();
            }
        };
        setRate();
        play(200 * Ms);
        ASSERT_GT(handed, m.hostNow()) << "it did not run ahead";
        const uint64_t mapping = m.hostAt(0);
        clock->pass(c.busy);
        if (c.newRate) {
            setRate();
        } else {
            m.idle();
        }
        const bool moved = m.hostAt(0) != mapping;
        if (c.moves) {
            EXPECT_TRUE(moved) << "the mapping did not move";
        }
        if (moved) {
            EXPECT_LE(handed, m.hostNow()) << "moved with messages ahead of the host";
        }
        if (moved && c.newRate) {
            // A song's start is handed over the lead ahead, as the rest of it: its first calls,
            // many at once, then do not wait for a machine that a busy host runs late.
            EXPECT_GE(m.hostAt(m.now()), m.hostNow() + m.leadCounts() - Ms);
        }
        handOver();
        play(200 * Ms);
        EXPECT_GT(handed, m.hostNow()) << "it does not run ahead again";
    }
}

// A song of notes on the song timer, 2.5 s long; what it should send, in order.
struct Song {
    SmfBuilder smf;
    Messages notes;
    Song() {
        auto& t = smf.track().tempo(0, 500000);
        for (int k = 0; k < 40; ++k) {
            const auto key = uint8_t(40 + k % 30);
            t.event(k == 0 ? 0 : 6, {0x90, key, 0x40});
            t.event(6, {0x80, key, 0x00});
            notes.push_back({0x90, key, 0x40});
            notes.push_back({0x80, key, 0x00});
        }
        t.end();
    }
};

Messages channelMessages(const std::vector<test::CapturedMessage>& all) {
    Messages out;
    for (const auto& m : test::messageBytes(all))
        if (m.at(0) == 0x90 || m.at(0) == 0x80) out.push_back(m);
    return out;
}

// Plays the song in this process (a child of the death test) on a virtual machine with stalls.
void playInProcess(const TempDir& dir, const std::string& song, std::vector<ClockStall> stalls) {
    const std::string config = dir.write("driver.toml",
                                         "[[device]]\nclass = \"midi\"\nproduct = \"Capture\"\n"
                                         "backend = \"capture\"\ncapture = \"" +
                                             (dir / "capture.log").string() + "\"\n")
                                   .string();
    setenv("SKQ_DRIVER_CONFIG", config.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    setenv("SKQ_LOCK_DIR", dir.path().c_str(), 1);
    test::resetMachineWithStalls(test::virtualMachine(), std::move(stalls));
    std::string a0 = "tuneplay", a1 = song, a2 = "-A-";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(3);  // its banner is not wanted
    const boot::Command tuneplay{"tuneplay", "", nullptr};
    boot::Run(tuneplay, player::PlayerMain, 3, argv);
}

TEST(TuneplayClockDeathTest, AHostStallInTheMiddleOfASongChangesNothingThatIsSent) {
    Song song;
    TempDir plain, stalled;
    const auto file = plain.write("song.mid", song.smf.bytes()).string();
    EXPECT_EXIT(playInProcess(plain, file, {}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(playInProcess(stalled, file, {{uint64_t(PitInputHz), 50 * Ms}}),
                ::testing::ExitedWithCode(0), "");
    const auto a = test::reassemble(test::readCapture(plain / "capture.log"));
    const auto b = test::reassemble(test::readCapture(stalled / "capture.log"));
    EXPECT_EQ(channelMessages(a), song.notes);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].bytes, b[i].bytes) << i;
        // Every message at the machine time of its tick: none was moved by the stall.
        EXPECT_DOUBLE_EQ(a[i].time_s, b[i].time_s) << i;
    }
}

// What a FIFO receives while tuneplay plays into it as a raw port, each read stamped on arrival.
std::vector<test::CaptureCall> playIntoFifo(const std::string& clock, const Song& song) {
    TempDir dir;
    const auto fifo = dir / "port";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::vector<test::CaptureCall> calls;
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
        for (;;) {
            const bool last = done.load();
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5);
            uint8_t buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
                calls.push_back({t.count(), {buf, buf + n}});
                continue;
            }
            if (last) break;
        }
    });
    const auto config = dir.write("driver.toml",
                                  "[[device]]\nclass = \"midi\"\nproduct = \"Port\"\n"
                                  "backend = \"port\"\nport = \"" +
                                      fifo.string() + "\"\n");
    test::RunOptions options;
    options.env = {{"SKQ_CLOCK", clock}, {"SKQ_DRIVER_CONFIG", config.string()}};
    const auto r =
        test::run("tuneplay", {dir.write("song.mid", song.smf.bytes()).string(), "-A-"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    done = true;
    reader.join();
    ::close(fd);
    return calls;
}

TEST(TuneplayClock, BothClocksSendTheSameMessagesInTheSameOrderToARawPort) {
    Song song;
    const auto onVirtual = test::reassemble(playIntoFifo("virtual", song));
    const auto onReal = test::reassemble(playIntoFifo("real", song));
    EXPECT_EQ(channelMessages(onVirtual), song.notes);
    EXPECT_EQ(test::messageBytes(onReal), test::messageBytes(onVirtual));
    // On the real clock the notes come at the song's pace: 474 ticks at 192 a second from the
    // first Note On to the last Note Off.
    std::vector<double> times;
    for (const auto& m : onReal)
        if (m.bytes.at(0) == 0x90 || m.bytes.at(0) == 0x80) times.push_back(m.time_s);
    ASSERT_EQ(times.size(), song.notes.size());
    EXPECT_NEAR(times.back() - times.front(), 474.0 / 192, 0.3);
}

// What a capture device logs while tuneplay plays the song on a clock.
std::vector<test::CapturedMessage> playIntoCapture(const std::string& clock, const Song& song) {
    TempDir dir;
    const auto config = dir.write("driver.toml",
                                  "[[device]]\nclass = \"midi\"\nproduct = \"Capture\"\n"
                                  "backend = \"capture\"\ncapture = \"" +
                                      (dir / "capture.log").string() + "\"\n");
    test::RunOptions options;
    options.env = {{"SKQ_CLOCK", clock}, {"SKQ_DRIVER_CONFIG", config.string()}};
    const auto r =
        test::run("tuneplay", {dir.write("song.mid", song.smf.bytes()).string(), "-A-"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test::reassemble(test::readCapture(dir / "capture.log"));
}

// The machine runs ahead of the host while the capture device is open, which stamps each message
// with the host time its machine time stands for: the real clock's log has the virtual clock's
// messages, in order, at the same times from the first (but where the host ran the player late).
TEST(TuneplayClock, ACaptureOnTheRealClockHasTheVirtualClocksMessagesAtTheirTimes) {
    Song song;
    const auto onVirtual = playIntoCapture("virtual", song);
    const auto onReal = playIntoCapture("real", song);
    EXPECT_EQ(channelMessages(onVirtual), song.notes);
    ASSERT_EQ(test::messageBytes(onReal), test::messageBytes(onVirtual));
    ASSERT_FALSE(onReal.empty());
    int onTime = 0;
    for (size_t i = 0; i < onReal.size(); ++i) {
        const double late =
            (onReal[i].time_s - onReal[0].time_s) - (onVirtual[i].time_s - onVirtual[0].time_s);
        EXPECT_GE(late, -0.0005) << i << ": before its time";
        EXPECT_LE(late, 0.25) << i;
        if (late < 0.002) ++onTime;
    }
    // A busy host makes a few late; most are at their machine time's host time.
    EXPECT_GE(onTime, int(onReal.size()) / 2);
}

// The peak memory of a tuneplay child, in KiB.
long peakKib(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv, envp;
        std::vector<std::string> a = args, e = env;
        for (auto& s : a) argv.push_back(s.data());
        for (auto& s : e) envp.push_back(s.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1];
    return usage.ru_maxrss;
}

// The same 20,000 messages over 40 s and over 1000 s, through a capture device and through the
// synthesizer: what the machine keeps per timer interrupt would show in the longer one.
TEST(TuneplayMemory, PeakMemoryDoesNotGrowWithTheLengthOfASong) {
    TempDir dir;
    const auto spread = test::buildDir() / "bench" / "spread_song";
    for (const char* secs : {"40", "1000"}) {
        const auto out = (dir / (std::string(secs) + ".mid")).string();
        ASSERT_EQ(test::run(spread.string(), {"20000", secs, out}).exit_code, 0);
    }
    const std::string devices[] = {
        "backend = \"capture\"\ncapture = \"" + (dir / "capture.log").string() + "\"\n",
        "backend = \"synth\"\n"};
    for (const auto& device : devices) {
        SCOPED_TRACE(device);
        const auto config =
            dir.write("driver.toml", "[[device]]\nclass = \"midi\"\nproduct = \"D\"\n" + device);
        const std::vector<std::string> env = {"SKQ_CLOCK=virtual",
                                              "SKQ_OUTPUT=none",
                                              "SKQ_DRIVER_CONFIG=" + config.string(),
                                              "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                              "XDG_STATE_HOME=" + (dir / "state").string(),
                                              // Locks of its own: another test's device may
                                              // have the same name in the shared folder.
                                              "SKQ_LOCK_DIR=" + (dir / "locks").string(),
                                              "PATH=/usr/bin:/bin"};
        const std::string player = (test::buildDir() / "tuneplay").string();
        const long shorter = peakKib({player, (dir / "40.mid").string(), "-A-"}, env);
        const long longer = peakKib({player, (dir / "1000.mid").string(), "-A-"}, env);
        EXPECT_LE(double(longer), 1.1 * double(shorter)) << shorter << " KiB, then " << longer;
    }
}

}  // namespace
}  // namespace skq
