// The raw MIDI port backend and the MIDI service's input: bytes out through a FIFO and back in
// through another, read without blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/port/port_backend.h"
#include "driver/midi_service.h"
#include "support/run.h"

namespace skq::driver {

using namespace skq::devices;
using namespace skq::files;
namespace {

using Bytes = std::vector<uint8_t>;

PortSettings portDevice(const std::string& port) {
    return PortSettings{port};
}

Bytes readAll(int fd) {
    Bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Two FIFOs: the service writes to "out" through the port and reads "in" as its input.
struct FifoPair {
    test::TempDir dir;
    std::string out = (dir / "out").string();
    std::string in = (dir / "in").string();
    FifoPair() {
        EXPECT_EQ(mkfifo(out.c_str(), 0600), 0);
        EXPECT_EQ(mkfifo(in.c_str(), 0600), 0);
    }
};

TEST(PortBackend, AFifoPairCarriesBytesOutAndBackIn) {
    FifoPair fifos;
    std::string error;
    auto backend = makePortBackend(portDevice(fifos.out), error);
    ASSERT_TRUE(backend);
    MidiService service(std::move(backend), fifos.in);
    int far_out = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(far_out, 0);
    ASSERT_TRUE(service.open(error)) << error;  // no writer to the input yet: still opens

    // Bytes go out as they came, in order, stray and split ones too.
    const std::vector<Bytes> calls = {
        {0x90}, {0x3C, 0x64}, {0x3E, 0x64, 0x05}, {0xF8}, {0x80, 0x3C}};
    Bytes sent;
    uint64_t t = 0;
    for (const Bytes& c : calls) {
        service.midiMessage(c, t += 1000);
        sent.insert(sent.end(), c.begin(), c.end());
    }
    EXPECT_EQ(readAll(far_out), sent);

    // Back in through the input FIFO: whatever the far end wrote, without blocking.
    ASSERT_TRUE(service.nextEventCounts()) << "input is polled for";
    EXPECT_TRUE(service.receive().empty());
    int far_in = ::open(fifos.in.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(far_in, 0);
    ASSERT_EQ(::write(far_in, sent.data(), sent.size()), ssize_t(sent.size()));
    EXPECT_TRUE(readable(service.inputFd()));
    EXPECT_EQ(service.receive(), sent);

    // The writer goes: no end of stream, and the fd that wakes the idle machine stays quiet.
    ::close(far_in);
    EXPECT_TRUE(service.receive().empty());
    EXPECT_FALSE(readable(service.inputFd()));
    // A new writer is heard again.
    far_in = ::open(fifos.in.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_EQ(::write(far_in, "\xFE", 1), 1);
    EXPECT_EQ(service.receive(), (Bytes{0xFE}));
    ::close(far_in);
    service.close();
    ::close(far_out);
}

TEST(PortBackend, ResetAndTimeoutMessagesGoOutAndTheCallersRunningStatusIsRestored) {
    FifoPair fifos;
    std::string error;
    MidiService service(makePortBackend(portDevice(fifos.out), error), "");
    int far = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(service.open(error)) << error;

    service.globalReset(0);
    Bytes reset = readAll(far);
    ASSERT_EQ(reset.size(), 16u * 11);
    EXPECT_EQ(Bytes(reset.begin(), reset.begin() + 11),
              (Bytes{0xB0, 120, 0, 0xB0, 121, 0, 0xC0, 0, 0xE0, 0, 0x40}));
    EXPECT_EQ(Bytes(reset.end() - 11, reset.end()),
              (Bytes{0xBF, 120, 0, 0xBF, 121, 0, 0xCF, 0, 0xEF, 0, 0x40}));

    // A note with running status is cut by the active sensing timeout; the next data bytes
    // of the caller must still mean Note On on channel 2.
    service.midiMessage(Bytes{0x92, 0x3C, 0x64, 0xFE}, 0);
    service.poll(ActiveSensingTimeoutCounts + 1);
    service.midiMessage(Bytes{0x3E, 0x64}, ActiveSensingTimeoutCounts + 2);
    Bytes out = readAll(far);
    ASSERT_GE(out.size(), 4u + 16 * 6 + 3);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 10), (Bytes{0xB0, 123, 0, 0xB0, 120, 0}));
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{0x92, 0x3E, 0x64}));
    service.close();
    ::close(far);
}

TEST(PortBackend, OnlyAStatusByteEndsTheRepairOfTheCallersRunningStatus) {
    // The caller's Note On on channel 3 runs on after a reset of ours (which ends with EFh);
    // real-time bytes may come between, alone or in the same call.
    struct Case {
        const char* name;
        std::vector<Bytes> calls;
        Bytes out;
    };
    const Case cases[] = {
        {"data at once", {{0x3E, 0x40}}, {0x92, 0x3E, 0x40}},
        {"active sensing first", {{0xFE}, {0x3E, 0x40}}, {0xFE, 0x92, 0x3E, 0x40}},
        {"clock in the same call", {{0xF8, 0x3E, 0x40}}, {0xF8, 0x92, 0x3E, 0x40}},
        {"clock inside the message", {{0x3E, 0xF8, 0x40}}, {0x92, 0x3E, 0xF8, 0x40}},
        {"a status of the caller's",
         {{0xF8}, {0x93, 0x3E, 0x40}, {0x3F, 0x40}},
         {0xF8, 0x93, 0x3E, 0x40, 0x3F, 0x40}},
        {"system common clears it", {{0xF6}, {0x3E, 0x40}}, {0xF6, 0x3E, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FifoPair fifos;
        std::string error;
        MidiService service(makePortBackend(portDevice(fifos.out), error), "");
        int far = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(service.open(error)) << error;
        service.midiMessage(Bytes{0x92, 0x3C, 0x64}, 0);
        service.globalReset(1);
        ASSERT_EQ(readAll(far).size(), 3u + 16 * 11);
        for (const Bytes& call : c.calls) service.midiMessage(call, 2);
        EXPECT_EQ(readAll(far), c.out);
        service.close();
        ::close(far);
    }
}

TEST(PortBackend, AtTheShutdownKeysStillDownAreLetGoOnThePort) {
    FifoPair fifos;
    std::string error;
    MidiService service(makePortBackend(portDevice(fifos.out), error), "");
    int far = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(service.open(error)) << error;
    service.midiMessage(Bytes{0x95, 0x3C, 0x64, 0x3E, 0x64, 0x3C, 0x00}, 0);
    readAll(far);
    service.silence(1);
    EXPECT_EQ(readAll(far), (Bytes{0x85, 0x3E, 0x40}));
    service.silence(2);
    EXPECT_EQ(readAll(far), Bytes{}) << "nothing sounds any more";
    service.close();
    ::close(far);
}

TEST(PortBackend, APortThatCannotBeOpenedFailsTheOpenNamingIt) {
    test::TempDir dir;
    std::string error;
    for (std::string path : {(dir / "missing").string(), dir.path().string(), std::string()}) {
        error.clear();
        auto backend = makePortBackend(portDevice(path), error);
        ASSERT_TRUE(backend);
        EXPECT_FALSE(backend->open(error)) << path;
        EXPECT_NE(error.find("port"), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(PortBackend, AFifoThatNobodyReadsFailsTheOpenSayingSo) {
    FifoPair fifos;
    std::string error;
    auto backend = makePortBackend(portDevice(fifos.out), error);
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->open(error)) << "bytes nobody hears must not pass for played";
    EXPECT_NE(error.find(fifos.out), std::string::npos) << error;
    EXPECT_NE(error.find("no process reads"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;

    // Once a reader is there the same port opens and its bytes reach the reader.
    int far = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(far, 0);
    error.clear();
    ASSERT_TRUE(backend->open(error)) << error;
    backend->rawCall(Bytes{0xC0, 0x05}, 0);
    EXPECT_EQ(readAll(far), (Bytes{0xC0, 0x05}));
    backend->close();
    ::close(far);
}

// On the real clock: host counts from the monotonic clock, machine time the same counts.
uint64_t monotonicCounts() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec)) * CountsPerSecond /
           1'000'000'000;
}

DeviceClock realClock() {
    return DeviceClock{false, monotonicCounts, [](uint64_t counts) { return counts; }};
}

// Reads until want bytes came or a second passed; the host counts of the last read.
uint64_t readUntil(int fd, size_t want, Bytes& got) {
    uint64_t last = 0;
    const uint64_t end = monotonicCounts() + CountsPerSecond;
    while (got.size() < want && monotonicCounts() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        last = monotonicCounts();
        got.insert(got.end(), buf, buf + n);
    }
    return last;
}

TEST(PortBackend, OnTheRealClockEachCallGoesAtItsTimeAndATicksBurstKeepsItsPace) {
    FifoPair fifos;
    std::string error;
    auto backend = makePortBackend(portDevice(fifos.out), error, realClock());
    int far = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(backend->open(error)) << error;
    constexpr uint64_t Ms = CountsPerSecond / 1000;

    // A call handed over 20 ms ahead is not written before its time.
    const uint64_t due = monotonicCounts() + 20 * Ms;
    backend->rawCall(Bytes{0x90, 0x3C, 0x64}, due);
    Bytes got;
    const uint64_t came = readUntil(far, 3, got);
    EXPECT_EQ(got, (Bytes{0x90, 0x3C, 0x64}));
    EXPECT_GE(came + Ms / 10, due) << "early by " << (due - came) / Ms << " ms";

    // A tick's calls come a poll point (about 2 us) apart: 6000 of them span 10 ms, and they are
    // all there soon after the last one's time, in order (a sleep for each, at the default
    // timer slack, would put them 100 ms or more late). They are handed over well ahead, as the
    // machine does, and lateness counts from the later of the last one's time and its hand-over:
    // on a busy host, in an instrumented build, the hand-over alone may take longer than 10 ms.
    // A busy host may also hold the writer or this reader back once; a burst that is late three
    // times over is the writer's fault.
    uint64_t lateBy = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint64_t first = monotonicCounts() + 100 * Ms;
        Bytes sent;
        for (uint64_t i = 0; i < 6000; ++i) {
            const Bytes call{0x90, uint8_t(i % 128), uint8_t(1 + i / 128)};
            backend->rawCall(call, first + 2 * i);
            sent.insert(sent.end(), call.begin(), call.end());
        }
        const uint64_t handed = monotonicCounts();
        got.clear();
        const uint64_t last = readUntil(far, sent.size(), got);
        ASSERT_EQ(got, sent);
        const uint64_t lastDue = std::max(first + 2 * 5999, handed);
        lateBy = last > lastDue ? last - lastDue : 0;
        if (lateBy < 40 * Ms) break;
    }
    EXPECT_LT(lateBy, 40 * Ms) << "late by " << lateBy / Ms << " ms, three times";
    backend->close();
    ::close(far);
}

// The voluntary context switches of this process's thread of the given name so far; -1 when
// there is none.
long voluntarySwitches(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1;
}

TEST(PortBackend, OnTheRealClockCallsHandedOverAtTheirTimeDoNotWakeTheDeliveryThreadEach) {
    // A machine in step with the host, or behind it, hands each call over at or after its time.
    // Woken for each, the delivery thread would take the machine's core for each at its priority:
    // a switch there and back per call, tens of microseconds on a virtual machine, which put a
    // song's first messages 12 ms late.
    FifoPair fifos;
    std::string error;
    auto backend = makePortBackend(portDevice(fifos.out), error, realClock());
    int far = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(backend->open(error)) << error;
    // The thread has started and waits.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (voluntarySwitches("port delivery") < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long before = voluntarySwitches("port delivery");
    ASSERT_GE(before, 1) << "no delivery thread seen";

    Bytes sent;
    for (uint64_t i = 0; i < 2000; ++i) {
        const Bytes call{0x90, uint8_t(i % 128), uint8_t(1 + i / 128)};
        backend->rawCall(call, monotonicCounts());
        sent.insert(sent.end(), call.begin(), call.end());
    }
    Bytes got;
    readUntil(far, sent.size(), got);
    EXPECT_EQ(got, sent);
    EXPECT_LT(voluntarySwitches("port delivery") - before, 100) << "woken for each call";
    backend->close();
    ::close(far);
}

// The threads of this process at real-time scheduling (policy, field 41 of each task's stat).
int realTimeThreads() {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The fields after the command, which is in parentheses and may hold spaces.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
        }
        if (field == "1" || field == "2") ++count;  // SCHED_FIFO, SCHED_RR
    }
    return count;
}

TEST(PortBackend, OnTheRealClockTheDeliveryThreadRunsAtRealTimePriorityWhereTheHostAllows) {
    // Whether the host grants real-time scheduling: asked by a thread of the test's own.
    bool granted = false;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = 1;
        granted = sched_setscheduler(0, SCHED_RR, &p) == 0;
    }).join();
    if (!granted) GTEST_SKIP() << "the host grants no real-time scheduling";
    FifoPair fifos;
    std::string error;
    auto backend = makePortBackend(portDevice(fifos.out), error, realClock());
    int far = ::open(fifos.out.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(far, 0);
    const int before = realTimeThreads();
    ASSERT_TRUE(backend->open(error)) << error;
    // The thread sets its own priority as it starts, which may be a moment after the open.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (realTimeThreads() == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(realTimeThreads(), before + 1);
    backend->close();
    EXPECT_EQ(realTimeThreads(), before);
    ::close(far);
}

TEST(MidiServiceInput, AFileIsReadToItsEndAndThenLeftAlone) {
    test::TempDir dir;
    auto file = dir.write("in.bin", std::string("\x90\x3C\x64", 3));
    std::string error;
    MidiService service(makePortBackend(portDevice(dir.write("out.bin", "").string()), error),
                        file.string());
    ASSERT_TRUE(service.open(error)) << error;
    EXPECT_EQ(service.receive(), (Bytes{0x90, 0x3C, 0x64}));
    EXPECT_TRUE(service.receive().empty());
    service.poll(1000);
    EXPECT_FALSE(service.nextEventCounts()) << "no more reading of an ended file";
    service.midiMessage(Bytes{0xC0, 0x05}, 2000);
    service.close();
    EXPECT_EQ(test::readFile(dir / "out.bin"), std::string("\xC0\x05", 2));

    // A device that reads as ended (here /dev/null as the port) is not watched either, so it
    // cannot keep the idle machine awake.
    MidiService null_port(makePortBackend(portDevice("/dev/null"), error), "");
    ASSERT_TRUE(null_port.open(error)) << error;
    null_port.midiMessage(Bytes{0x90, 0x3C, 0x64}, 0);
    EXPECT_TRUE(null_port.receive().empty());
    null_port.poll(1000);
    EXPECT_EQ(null_port.inputFd(), -1);
    EXPECT_FALSE(null_port.nextEventCounts());

    MidiService missing(makePortBackend(portDevice((dir / "out.bin").string()), error),
                        (dir / "nothing").string());
    EXPECT_FALSE(missing.open(error));
    EXPECT_NE(error.find("nothing"), std::string::npos) << error;
}

}  // namespace
}  // namespace skq::driver
