// What a MIDI device's capture backend records (the text log and the MIDI file), and scripted
// MIDI input delivered to the program's receiver.
#include <fstream>
#include <sstream>
#include <vector>

#include "driver/capture_backend.h"
#include "driver_fixture.h"

namespace skq::driver::testing {
namespace {

using Capture = DriverTest;

constexpr uint64_t Second = PitInputHz;

// The time and the tab are written even for an empty message, and one count short of a second must
// not show as 1.000000.
TEST(CaptureFormat, LogLinesGiveSecondsWithSixDecimalsAndLowerCaseHex) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t counts;
        const char* line;
    };
    const Case cases[] = {
        {{0x90, 0x3C, 0x40}, Second / 8, "0.125000\t90 3c 40\n"},
        {{0xF8}, 3 * Second, "3.000000\tf8\n"},
        {{0xAB}, Second - 1, "0.999999\tab\n"},
        {{0x0A, 0xFF}, 3600 * Second + Second / 2, "3600.500000\t0a ff\n"},
        {{}, 0, "0.000000\t\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(captureLine(c.bytes, c.counts), c.line) << c.line;
}

// The header's 01 F4 is 500 ticks to the quarter note and the tempo is 500000 microseconds, which
// makes a tick one millisecond. Deltas are variable-length, seven bits to a byte: 500 is 3 * 128 +
// 116, so 83 74; 250 is 128 + 122, so 81 7A; 19000 is 16384 + 20 * 128 + 56, so 81 94 38.
TEST(CaptureFormat, TheMidiFileIsFormat0WithOneTickPerMillisecond) {
    std::vector<CapturedMessage> messages = {
        {Second / 2, {0x90, 0x3C, 0x40}},
        {Second / 2, {0xF8}},
        {Second * 3 / 4, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {Second, {0x80, 0x3C, 0x00}},
        {Second, {0xF2, 0x10, 0x20}},
        {Second * 20, {0xC0, 0x05}},
    };
    // The F8 is left out and takes no time with it: the sysex delta still counts 250 ms from the
    // note. The sysex length 5 covers the bytes after F0, the closing F7 included. F2 10 20 has no
    // event form of its own in a MIDI file, so it is wrapped in F7 with its length, 3.
    std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo 500000
                                  0x83, 0x74, 0x90, 0x3C, 0x40,              // 500 ms
                                  0x81, 0x7A, 0xF0, 0x05, 0x7E, 0x7F, 0x09,
                                  0x01, 0xF7,                          // 250 ms, sysex
                                  0x81, 0x7A, 0x80, 0x3C, 0x00,        // 250 ms
                                  0x00, 0xF7, 0x03, 0xF2, 0x10, 0x20,  // escaped system message
                                  0x81, 0x94, 0x38, 0xC0, 0x05,        // 19000 ms
                                  0x00, 0xFF, 0x2F, 0x00};
    // The track length is a four-byte big-endian number. The track here is 41 bytes long, so it
    // fits in the last byte and the three before it are zero.
    std::vector<uint8_t> expected = {
        'M', 'T',  'h',  'd', 0,   0,   0,   6, 0, 0, 0,
        1,   0x01, 0xF4, 'M', 'T', 'r', 'k', 0, 0, 0, uint8_t(track.size())};
    expected.insert(expected.end(), track.begin(), track.end());
    EXPECT_EQ(buildMidiFile(messages), expected);
}

// Sends bytes through the open device's msMIDImsg entry (device index 0: C800:0014).
void send(std::vector<uint8_t> bytes) {
    // The driver reads the message from the machine's memory through a far pointer, so the bytes
    // must be placed there before the call. Buffer is shared, and each send overwrites what was
    // there.
    machine().memory().writeBytes(DriverTest::Buffer, bytes);
    machine().farCall(FarPtr(0xC800, 0x14),
                      {Arg::far(DriverTest::Buffer), Arg::word(uint16_t(bytes.size()))});
}

// A file that cannot be opened gives no lines at all, the same as an empty one.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// The log is read while the device is still open, which shows that a line does not wait for the
// close. The text log follows the calls and not the messages: a lone 3C gets its own line even
// though it completes nothing.
TEST_F(Capture, EachCallIsOneLineOnDiskWhenTheCallReturns) {
    auto log = dir() / "capture.log";
    auto smf = dir() / "capture.mid";
    start("[[device]]\nbackend = \"capture\"\ncapture = \"" + log.string() + "\"\nsmf = \"" +
          smf.string() + "\"\n");
    ASSERT_FALSE(open(1).isNull());
    machine().advance(Second / 4);
    send({0x90, 0x3C, 0x40});
    // Read just after the call, and the log rounds to six decimals, so the times are compared with
    // a small tolerance.
    double first = machine().seconds();
    ASSERT_EQ(lines(log).size(), 1u);
    machine().advance(Second);
    send({0x3C});
    send({0xF8});
    auto l = lines(log);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].substr(l[0].find('\t')), "\t90 3c 40");
    EXPECT_EQ(l[1].substr(l[1].find('\t')), "\t3c");
    EXPECT_EQ(l[2].substr(l[2].find('\t')), "\tf8");
    EXPECT_NEAR(std::stod(l[0]), first, 1e-5);
    EXPECT_NEAR(std::stod(l[2]) - std::stod(l[0]), 1.0, 1e-5);
    EXPECT_FALSE(std::filesystem::exists(smf)) << "the MIDI file is written at close";
    close(1);
    std::string midi = test::readFile(smf);
    EXPECT_EQ(midi.substr(0, 4), "MThd");
    // Here the bytes of the message are looked for as they stand, without depending on the delta
    // before them.
    EXPECT_NE(midi.find("\x90\x3C\x40"), std::string::npos);
    EXPECT_EQ(midi.find('\xF8'), std::string::npos) << "real-time bytes are left out";

    // A look at the device that sends nothing leaves the files of an earlier run in place...
    const std::string logText = test::readFile(log);
    ASSERT_FALSE(open(1).isNull());
    close(1);
    EXPECT_EQ(test::readFile(smf), midi);
    EXPECT_EQ(test::readFile(log), logText);
    // ...and the next use starts both afresh.
    ASSERT_FALSE(open(1).isNull());
    machine().farCall(FarPtr(0xC800, 0x12), {});  // msGlobalReset
    // The reset already counts as a use: the old log is emptied before any byte is sent.
    EXPECT_EQ(test::readFile(log), "");
    send({0xC0, 0x05});
    close(1);
    ASSERT_EQ(lines(log).size(), 1u);
    EXPECT_EQ(lines(log)[0].substr(lines(log)[0].find('\t')), "\tc0 05");
    // The note of the first run must be gone, so the file was written anew and not extended.
    EXPECT_EQ(test::readFile(smf).find("\x90\x3C\x40"), std::string::npos);
}

// The folder no/such does not exist, so the log cannot be created. The program gets a null pointer
// from the open, and the user one line naming both the backend and the path.
TEST_F(Capture, ABackendThatCannotOpenFailsTheOpenWithOneLine) {
    start("[[device]]\nbackend = \"capture\"\ncapture = \"" + (dir() / "no/such/x.log").string() +
          "\"\n");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(open(1).isNull());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("no/such/x.log"), std::string::npos) << err;
    EXPECT_NE(err.find("capture"), std::string::npos) << err;
}

// The MIDI file is written at close, yet a name the host cannot take is refused at open, before a
// program has played anything into it. Common host file systems limit a name to 255 bytes; this
// one has 304.
TEST_F(Capture, AMidiFileNameTooLongForTheHostFailsTheOpenWithOneLine) {
    const std::string name = std::string(300, 'n') + ".mid";
    start("[[device]]\nbackend = \"capture\"\nsmf = \"" + (dir() / name).string() + "\"\n");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(open(1).isNull());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("capture: cannot write"), std::string::npos) << err;
}

// One call of the receiver, plus the machine's time and interrupt state at that moment. The first
// four fields are its arguments.
struct Received {
    uint16_t han, delta, mbyte;
    uint32_t filler;
    double at;
    bool interrupts;
};

// Four things are checked together: input before a receiver is set is dropped, a multi-byte entry
// arrives one byte per call, the deltas are in milliseconds, and nothing arrives after the close.
TEST_F(Capture, ScriptedInputReachesTheReceiverAtItsTimes) {
    start(R"(
[[device]]
class = "wave"
[[device]]
handle = 6
input_script = "0.2: 11; 0.5: 90 3c 40; 1.0: fe; 2.0: f8"
)");
    FarPtr table = open(6);
    ASSERT_FALSE(table.isNull());
    std::vector<Received> got;
    FarPtr receiver = machine().bind(layout::ProgramCodeSegment, "receiver", [&](CallFrame& f) {
        Received r;
        // Each read takes the next argument from the frame, so these four reads must stay in this
        // order and at these widths.
        r.han = f.word();
        r.delta = f.word();
        r.mbyte = f.word();
        r.filler = f.dword();
        r.at = machine().seconds();
        r.interrupts = machine().interruptsEnabled();
        got.push_back(r);
        return 0u;
    });
    while (machine().seconds() < 0.3) machine().idle();
    EXPECT_TRUE(got.empty()) << "nothing is delivered while the slot is empty";
    // Storing the far pointer in the open device's table is what connects the receiver; there is
    // no call for it.
    machine().memory().writeFar(table + 92, receiver);
    while (machine().seconds() < 1.2) machine().idle();
    close(6);
    while (machine().seconds() < 2.5) machine().idle();

    ASSERT_EQ(got.size(), 4u) << "the byte at 0.2 s was dropped, the one at 2.0 s came after "
                                 "the close";
    const uint16_t bytes[] = {0x90, 0x3C, 0x40, 0xFE};
    // The dropped byte at 0.2 s does not count as a predecessor, or the first delta would be 300.
    // The bytes of one entry share its time, hence the zeros, and FE comes 500 ms after them.
    const uint16_t deltas[] = {500, 0, 0, 500};  // the first counts from the open
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].han, 6) << i;
        EXPECT_EQ(got[i].mbyte, bytes[i]) << i;
        EXPECT_EQ(got[i].delta, deltas[i]) << i;
        EXPECT_EQ(got[i].filler, 0u) << i;
        EXPECT_FALSE(got[i].interrupts) << "delivered in interrupt context";
    }
    EXPECT_GE(got[0].at, 0.5);
    EXPECT_LT(got[0].at, 0.51);
    EXPECT_GE(got[3].at, 1.0);
    EXPECT_LT(got[3].at, 1.01);
}

}  // namespace
}  // namespace skq::driver::testing
