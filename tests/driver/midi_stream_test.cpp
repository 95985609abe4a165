// The MIDI service's stream reassembly and active sensing, driven directly on a virtual time
// line with a backend that records what it gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/midi_service.h"
#include "machine/pit.h"

namespace skq::driver {

using namespace skq::devices;
using namespace skq::files;
namespace {

using Bytes = std::vector<uint8_t>;

// Writes bytes as text, so that {0x90, 0x3C} gives "90 3C". The buffer holds the most one step
// makes: a space, two digits and the closing zero.
std::string hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

// The feeds of a case go to one parser in turn, so what one call leaves unfinished is there for
// the next.
struct StreamCase {
    const char* name;
    std::vector<Bytes> feeds;  // one feed per msMIDImsg call
    std::vector<Bytes> messages;
};

// Messages are listed in the order they are completed, not in the order they begin. In 90 F8 3C FE
// 64 the two real-time bytes come out at once, ahead of the note they interrupt. With running
// status, 90 3C 64 3E 64 gives a second message 90 3E 64, its status byte put back in. A sysex is
// handed on whole, and one cut off by a status byte gets the missing F7 added.
const StreamCase StreamCases[] = {
    {"whole note on", {{0x90, 0x3C, 0x64}}, {{0x90, 0x3C, 0x64}}},
    {"split byte by byte", {{0x90}, {0x3C}, {0x64}}, {{0x90, 0x3C, 0x64}}},
    {"running status in one call",
     {{0x90, 0x3C, 0x64, 0x3E, 0x64, 0x3C, 0x00}},
     {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0x90, 0x3C, 0x00}}},
    {"running status across calls, split data",
     {{0x90, 0x3C, 0x64}, {0x40}, {0x00}},
     {{0x90, 0x3C, 0x64}, {0x90, 0x40, 0x00}}},
    {"running status of two-byte messages",
     {{0xC0, 0x05, 0x06}, {0xD1, 0x10}, {0x20}},
     {{0xC0, 0x05}, {0xC0, 0x06}, {0xD1, 0x10}, {0xD1, 0x20}}},
    {"real-time inside a message does not break it",
     {{0x90, 0xF8}, {0x3C, 0xFE, 0x64}},
     {{0xF8}, {0xFE}, {0x90, 0x3C, 0x64}}},
    {"real-time keeps running status",
     {{0xB0, 0x07, 0x64, 0xFA, 0x0A, 0x40}},
     {{0xB0, 0x07, 0x64}, {0xFA}, {0xB0, 0x0A, 0x40}}},
    {"undefined real-time bytes are dropped",
     {{0x90, 0x3C, 0xF9, 0xFD, 0x64}},
     {{0x90, 0x3C, 0x64}}},
    {"sysex across calls, with real-time inside",
     {{0xF0, 0x7E, 0x7F}, {0x09, 0xF8, 0x01}, {0xF7}},
     {{0xF8}, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}},
    {"a status byte ends an unterminated sysex",
     {{0xF0, 0x43, 0x10}, {0x80, 0x3C, 0x40}},
     {{0xF0, 0x43, 0x10, 0xF7}, {0x80, 0x3C, 0x40}}},
    {"sysex clears running status",
     {{0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x64}},
     {{0x90, 0x3C, 0x64}, {0xF0, 0x01, 0xF7}}},
    {"stray data before any status is ignored",
     {{0x3C, 0x64}, {0x00, 0x90, 0x3C, 0x64}},
     {{0x90, 0x3C, 0x64}}},
    {"a status byte drops the message it interrupts",
     {{0x90, 0x3C}, {0x80, 0x3C, 0x40}},
     {{0x80, 0x3C, 0x40}}},
    {"system common has its lengths and clears running status",
     {{0x90, 0x3C, 0x64, 0xF1, 0x21, 0xF2, 0x10}, {0x20, 0xF3, 0x05, 0xF6, 0x3E, 0x64}},
     {{0x90, 0x3C, 0x64}, {0xF1, 0x21}, {0xF2, 0x10, 0x20}, {0xF3, 0x05}, {0xF6}}},
    {"undefined F4 and F5 and a lone F7 are ignored with the data after them",
     {{0x90, 0x3C, 0x64, 0xF4, 0x3E, 0x64, 0xF5, 0x01, 0xF7, 0x02, 0xC0, 0x01}},
     {{0x90, 0x3C, 0x64}, {0xC0, 0x01}}},
};

TEST(MidiStreamParser, YieldsTheMessagesOfEachStream) {
    for (const StreamCase& c : StreamCases) {
        // A new parser for each case, so no running status leaks from one into the next.
        MidiStreamParser parser;
        std::vector<Bytes> got;
        for (const Bytes& feed : c.feeds)
            parser.feed(feed,
                        [&](std::span<const uint8_t> m) { got.emplace_back(m.begin(), m.end()); });
        // Compared as hex text, so that a failure shows the bytes as the table writes them.
        std::vector<std::string> want_hex, got_hex;
        for (const Bytes& m : c.messages) want_hex.push_back(hex(m));
        for (const Bytes& m : got) got_hex.push_back(hex(m));
        EXPECT_EQ(got_hex, want_hex) << c.name;
    }
}

// Only 90 3C 64 may come out. Without the first reset, the waiting 3E would join the 64 as 90 3E
// 64, and 40 40 would follow as another note. Without the second, 02 F7 would complete the sysex
// F0 01.
TEST(MidiStreamParser, ResetForgetsRunningStatusAndPartialMessages) {
    MidiStreamParser parser;
    std::vector<Bytes> got;
    auto emit = [&](std::span<const uint8_t> m) { got.emplace_back(m.begin(), m.end()); };
    parser.feed(Bytes{0x90, 0x3C, 0x64, 0x3E}, emit);
    parser.reset();
    parser.feed(Bytes{0x64, 0x40, 0x40, 0xF0, 0x01}, emit);
    parser.reset();
    parser.feed(Bytes{0x02, 0xF7}, emit);
    EXPECT_EQ(got.size(), 1u);
}

// Records what the service hands on, with the times.
class RecordingBackend : public MidiBackend {
  public:
    // Kept outside the backend, because the service takes ownership of the backend while the test
    // still has to read what was recorded.
    struct Log {
        std::vector<std::pair<uint64_t, Bytes>> messages;
        std::vector<Bytes> raw;
        std::vector<uint64_t> notesOff;
    };
    // Holds only a reference, so the log must outlive the backend and the service that owns it.
    explicit RecordingBackend(Log& log) : log_(log) {}
    bool open(std::string&) override { return true; }
    void close() override {}
    // The span is only a view of the caller's bytes, so they are copied.
    void rawCall(std::span<const uint8_t> bytes, uint64_t) override {
        log_.raw.emplace_back(bytes.begin(), bytes.end());
    }
    void message(std::span<const uint8_t> m, uint64_t now) override {
        log_.messages.emplace_back(now, Bytes(m.begin(), m.end()));
    }
    void allNotesOff(uint64_t now) override { log_.notesOff.push_back(now); }

  private:
    Log& log_;
};

// Times in these tests are counts of the PIT's input clock. The integer division drops any
// remainder, so a span written in Ms can fall slightly short of real milliseconds.
constexpr uint64_t Ms = PitInputHz / 1000;

// A service on a virtual time line: messages at chosen times, timer ticks every 10 ms, and the
// machine's jumps to the times the service asks to be polled at.
struct SensingRig {
    // Declared before the service, since members are destroyed in reverse order and the backend
    // inside the service refers to the log.
    RecordingBackend::Log log;
    MidiService service{std::make_unique<RecordingBackend>(log), ""};
    uint64_t now = 0;

    SensingRig() {
        std::string error;
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        EXPECT_TRUE(service.open(error)) << error;
    }
    // Let time run to t, ticking and polling as the driver does.
    void runTo(uint64_t t) {
        while (now < t) {
            uint64_t next = std::min(t, now + 10 * Ms);
            // Stops early at the time the service asks for, so that a timeout is seen at its exact
            // count and not at the next 10 ms step. A time already past gives a step of length
            // zero, never one backwards; poll must then clear that event or move it on, or the
            // loop would not end.
            if (auto due = service.nextEventCounts(); due && *due < next)
                next = std::max(*due, now);
            now = next;
            service.poll(now);
            // Ticks fall only on whole multiples of 10 ms; a stop at a due time between them is
            // polled without a tick.
            if (now % (10 * Ms) == 0) service.timerTick(now);
        }
    }
    // Time runs up to t first, so a timeout due before the message is handled before the message
    // arrives.
    void send(uint64_t t, Bytes bytes) {
        runTo(t);
        service.midiMessage(bytes, now);
    }
};

TEST(MidiServiceActiveSensing, HeldNotesStopWithin300To400MsAfterTheSensingBytesStop) {
    SensingRig rig;
    rig.send(0, {0x90, 0x3C, 0x64});
    uint64_t last = 0;
    // The bytes come at 50, 300, 550 and so on up to 1800 ms, each gap shorter than the 300 ms
    // timeout.
    for (uint64_t t = 50 * Ms; t <= 2000 * Ms; t += 250 * Ms) {  // FEh every 250 ms
        rig.send(t, {0xFE});
        last = t;
    }
    // A second of silence leaves room for three timeouts, so a repeated one would show in the
    // count.
    rig.runTo(last + 1000 * Ms);
    ASSERT_EQ(rig.log.notesOff.size(), 1u) << "one timeout, and no repeat";
    uint64_t after = rig.log.notesOff[0] - last;
    EXPECT_GT(after, 300 * Ms);
    EXPECT_LE(after, 400 * Ms);
}

TEST(MidiServiceActiveSensing, AnyByteKeepsTheStreamAliveAndNothingTimesOutBeforeTheFirstFE) {
    SensingRig rig;
    rig.send(0, {0x90, 0x3C, 0x64});
    rig.runTo(2000 * Ms);
    EXPECT_TRUE(rig.log.notesOff.empty()) << "silence without sensing is no timeout";
    // With no sensing byte seen there is no deadline, and the service asks for no poll.
    EXPECT_FALSE(rig.service.nextEventCounts());

    rig.send(2000 * Ms, {0xFE});
    // Notes every 200 ms, sent a byte at a time, keep it alive; FEh is not needed as well.
    for (uint64_t t = 2200 * Ms; t <= 4000 * Ms; t += 200 * Ms) rig.send(t, {0x3E});
    EXPECT_TRUE(rig.log.notesOff.empty());
    // Exactly 300 ms of silence is not yet more than 300 ms.
    rig.service.poll(4000 * Ms + ActiveSensingTimeoutCounts);
    EXPECT_TRUE(rig.log.notesOff.empty());
    // The rig's own clock still stands at 4000 ms, because the poll above went straight to the
    // service.
    rig.runTo(4500 * Ms);
    ASSERT_EQ(rig.log.notesOff.size(), 1u);
    // The first count past the limit. The rig hits it exactly because it jumps to the time the
    // service asks for.
    EXPECT_EQ(rig.log.notesOff[0], 4000 * Ms + ActiveSensingTimeoutCounts + 1);
}

TEST(MidiService, HandsOnRawCallsThenTheirMessagesAtTheCallTime) {
    RecordingBackend::Log log;
    MidiService service(std::make_unique<RecordingBackend>(log), "");
    std::string error;
    ASSERT_TRUE(service.open(error)) << error;
    service.midiMessage(Bytes{0x90, 0x3C}, 100);
    // The 64 completes the note begun at 100, and 3E 64 makes another by running status. Both
    // carry 200, the time of the call that completed them.
    service.midiMessage(Bytes{0x64, 0x3E, 0x64}, 200);
    ASSERT_EQ(log.raw.size(), 2u);
    EXPECT_EQ(log.raw[1], (Bytes{0x64, 0x3E, 0x64}));
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], (std::pair<uint64_t, Bytes>{200, {0x90, 0x3C, 0x64}}));
    EXPECT_EQ(log.messages[1], (std::pair<uint64_t, Bytes>{200, {0x90, 0x3E, 0x64}}));
}

// A flood of input is taken at a bounded rate, so that the song keeps time: a stream (here
// /dev/zero) is read on and what does not fit is dropped and counted, and it does not wake the
// idle machine while bytes wait; a plain file waits to be read and loses nothing.
TEST(MidiServiceInput, AFloodIsTakenAtABoundedRateAndAFileWhole) {
    const std::string file = ::testing::TempDir() + "midi_input_test.bin";
    Bytes written(10000);
    // 7 and 256 share no factor, so the bytes run through all 256 values before they repeat, and a
    // lost or swapped byte shows in the comparison.
    for (size_t i = 0; i < written.size(); ++i) written[i] = uint8_t(i * 7);
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(written.data(), 1, written.size(), f), written.size());
        std::fclose(f);
    }
    struct Case {
        const char* input;
        bool stream;
    };
    for (const Case& c : {Case{"/dev/zero", true}, Case{file.c_str(), false}}) {
        SCOPED_TRACE(c.input);
        RecordingBackend::Log log;
        MidiService service(std::make_unique<RecordingBackend>(log), c.input);
        std::string error;
        ASSERT_TRUE(service.open(error)) << error;
        Bytes taken;
        uint64_t now = 0, checks = 0;
        // Runs at most one second of virtual time, going from one input check straight to the
        // next.
        while (now <= 1000 * Ms) {
            const Bytes bytes = service.receive();
            service.poll(now);
            ++checks;
            ASSERT_LE(bytes.size(), InputBytesPerCheck);
            taken.insert(taken.end(), bytes.begin(), bytes.end());
            const auto next = service.nextEventCounts();
            // No further time asked for means a file is used up. A stream must always ask for
            // another check, so for it the same answer fails just below.
            if (!next && !c.stream) break;  // the file is read and handed on
            ASSERT_TRUE(next);
            ASSERT_EQ(*next, now + InputCheckCounts);
            if (c.stream) {
                // /dev/zero is readable at any moment, so waiting on its descriptor would return
                // at once each time.
                EXPECT_EQ(service.wakeFd(), -1);
            }
            now = *next;
        }
        if (c.stream) {
            // No check may take more than the limit, so this sum is reached only if every check
            // took exactly that much.
            EXPECT_EQ(taken.size(), checks * InputBytesPerCheck);
            EXPECT_GT(service.droppedBytes(), 0u);
        } else {
            // The order counts as well as the number, and a file not finished within the virtual
            // second would fail here.
            EXPECT_EQ(taken, written);
            EXPECT_EQ(service.droppedBytes(), 0u);
        }
        service.close();
    }
    std::remove(file.c_str());
}

}  // namespace
}  // namespace skq::driver
