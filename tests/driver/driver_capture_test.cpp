// What a MIDI device's capture backend records (the text log and the MIDI file), and scripted
// MIDI input delivered to the program's receiver.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

#include "devices/capture/capture_backend.h"
#include "support/driver_fixture.h"

namespace skq::driver::testing {

using namespace skq::config;
using namespace skq::devices;
using namespace skq::files;
namespace {

using Capture = DriverTest;

// Times in these tests are counts of the timer input, so fractions such as Second / 8 are integer
// divisions.
constexpr uint64_t Second = PitInputHz;

TEST(CaptureFormat, LogLinesGiveSecondsWithSixDecimalsAndLowerCaseHex) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t counts;
        const char* line;
    };
    // Second - 1 is one count short of a second and must show 0.999999, not be rounded up to
    // 1.000000. 0x0A keeps its leading zero, and an empty message still gives a time, a tab and a
    // newline.
    const Case cases[] = {
        {{0x90, 0x3C, 0x40}, Second / 8, "0.125000\t90 3c 40\n"},
        {{0xF8}, 3 * Second, "3.000000\tf8\n"},
        {{0xAB}, Second - 1, "0.999999\tab\n"},
        {{0x0A, 0xFF}, 3600 * Second + Second / 2, "3600.500000\t0a ff\n"},
        {{}, 0, "0.000000\t\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(captureLine(c.bytes, c.counts), c.line) << c.line;
}

TEST(CaptureFormat, TheMidiFileIsFormat0WithOneTickPerMillisecond) {
    // The 0xF8 has no event in the expected track, while the 0xF2 message is kept. It shares its
    // time with the message before it, so its delta is 0.
    std::vector<CapturedMessage> messages = {
        {Second / 2, {0x90, 0x3C, 0x40}},
        {Second / 2, {0xF8}},
        {Second * 3 / 4, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {Second, {0x80, 0x3C, 0x00}},
        {Second, {0xF2, 0x10, 0x20}},
        {Second * 20, {0xC0, 0x05}},
    };
    // Each event starts with its distance in ticks from the one before, seven bits to a byte, with
    // the top bit set on all but the last byte: 500 is 3 * 128 + 116, so 0x83 0x74, and 19000 is
    // 16384 + 20 * 128 + 56, so 0x81 0x94 0x38. A sysex is stored as 0xF0, the count of the bytes
    // that follow it, here 5, and then those bytes.
    std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo 500000
                                  0x83, 0x74, 0x90, 0x3C, 0x40,              // 500 ms
                                  0x81, 0x7A, 0xF0, 0x05, 0x7E, 0x7F, 0x09,
                                  0x01, 0xF7,                          // 250 ms, sysex
                                  0x81, 0x7A, 0x80, 0x3C, 0x00,        // 250 ms
                                  0x00, 0xF7, 0x03, 0xF2, 0x10, 0x20,  // escaped system message
                                  0x81, 0x94, 0x38, 0xC0, 0x05,        // 19000 ms
                                  0x00, 0xFF, 0x2F, 0x00};
    // The division 0x01F4 gives a quarter note 500 ticks and the tempo gives it 500000
    // microseconds, so a tick is 1 ms. The track has 41 bytes, so the last of the four length
    // bytes can hold its size; a track over 255 bytes would need the others too.
    std::vector<uint8_t> expected = {
        'M', 'T',  'h',  'd', 0,   0,   0,   6, 0, 0, 0,
        1,   0x01, 0xF4, 'M', 'T', 'r', 'k', 0, 0, 0, uint8_t(track.size())};
    expected.insert(expected.end(), track.begin(), track.end());
    EXPECT_EQ(buildMidiFile(messages), expected);
}

// A dense stream of every kind of message, longer than what the backend keeps in memory.
std::vector<CapturedMessage> denseStream(size_t count) {
    std::vector<CapturedMessage> out;
    for (size_t i = 0; i < count; ++i) {
        // Three messages fall in each millisecond: i = 3000 is at one second, and 60000 messages
        // span about 20 s. Multiplying first keeps the fraction that dividing Second beforehand
        // would lose.
        uint64_t t = i * Second / 1000 / 3;
        uint8_t key = uint8_t(i % 128);
        switch (i % 7) {
            case 0:
                out.push_back({t, {0xF0, 0x7E, key, 0x09, 0x01, 0xF7}});
                break;
            case 1:
                out.push_back({t, {0xF8}});
                break;
            case 2:
                out.push_back({t, {0xF2, key, 0x20}});
                break;
            case 3:
                out.push_back({t, {0xC3, key}});
                break;
            default:
                out.push_back({t, {uint8_t(0x90 | (i % 16)), key, 0x40}});
                break;
        }
    }
    return out;
}

// Finds names that begin with the file's own name and a dot, so the file itself is not counted.
std::vector<std::filesystem::path> temporariesBeside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(file.filename().string() + ".", 0) == 0)
            found.push_back(e.path());
    return found;
}

TEST(CaptureMidiFile, GoesToDiskAsItComesAndReplacesTheOldFileWhole) {
    test::TempDir dir;
    auto smf = dir.write("capture.mid", "the MIDI file of an earlier run");
    std::vector<CapturedMessage> messages = denseStream(60000);
    CaptureBackend capture(CaptureSettings{"", smf.string()});
    std::string error;
    ASSERT_TRUE(capture.open(error)) << error;
    // Opened before the replacement, this descriptor stays with the old file even when the name
    // leads to the new one.
    int old = ::open(smf.c_str(), O_RDONLY);
    for (const auto& m : messages) capture.message(m.bytes, m.time_counts);

    // Most of it is on disk already, beside the old file, which is still whole.
    auto temps = temporariesBeside(smf);
    ASSERT_EQ(temps.size(), 1u);
    const size_t full = buildMidiFile(messages).size();
    EXPECT_GE(std::filesystem::file_size(temps[0]) + 64 * 1024, full)
        << "no more than 64 KiB of " << full << " bytes wait in memory";
    EXPECT_EQ(test::readFile(smf), "the MIDI file of an earlier run");

    capture.close();
    std::string written = test::readFile(smf);
    std::vector<uint8_t> expected = buildMidiFile(messages);
    EXPECT_TRUE(written == std::string(expected.begin(), expected.end()))
        << "byte for byte what is built in memory: " << written.size() << " bytes, expected "
        << expected.size();
    EXPECT_TRUE(temporariesBeside(smf).empty());
    EXPECT_EQ(std::filesystem::status(smf).permissions(), std::filesystem::perms(0644));
    // Put in place whole: what still had the old file open reads the old file, not a mix.
    char buf[64] = {};
    // The old text is 31 bytes long, and reading one byte less than the buffer holds keeps the
    // final zero that the string comparison needs.
    EXPECT_EQ(::read(old, buf, sizeof buf - 1), ssize_t(31));
    EXPECT_STREQ(buf, "the MIDI file of an earlier run");
    ::close(old);
}

TEST(CaptureMidiFile, AFileThatCannotBeFinishedLeavesTheOldOneInPlace) {
    test::TempDir dir;
    auto smf = dir.write("capture.mid", "the MIDI file of an earlier run");
    std::vector<CapturedMessage> messages = denseStream(60000);
    // The limit and the ignored signal would last for the whole process, so they are set in a
    // child. Its result tells where it stopped: 2 the limit was refused, 3 the open failed, 4 the
    // output on stderr was not as expected.
    int code = testing::inChild([&] {
        // Files of this process cannot grow past 100000 bytes: the new MIDI file fails.
        std::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the
        // process. The stream makes about 248,600 bytes and at most 64 KiB may wait in memory, so
        // the failure falls among the messages and not at the close.
        rlimit limit{100000, 100000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        CaptureBackend capture(CaptureSettings{"", smf.string()});
        std::string error;
        if (!capture.open(error)) return 3;
        ::testing::internal::CaptureStderr();
        for (const auto& m : messages) capture.message(m.bytes, m.time_counts);
        capture.close();
        std::string err = ::testing::internal::GetCapturedStderr();
        // The line that names where the device records comes first; then the failure.
        const std::string said = "capture: recording what it receives into";
        if (err.compare(0, said.size(), said) == 0) err.erase(0, err.find('\n') + 1);
        // A single newline means that the messages after the failed write, and the close, reported
        // nothing more.
        bool oneLine = std::count(err.begin(), err.end(), '\n') == 1 &&
                       err.find(smf.string()) != std::string::npos;
        return oneLine ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << "one line naming the file, at the first failed write";
    EXPECT_TRUE(test::readFile(smf) == "the MIDI file of an earlier run");
    EXPECT_TRUE(temporariesBeside(smf).empty()) << "no temporary left behind";
}

// The MIDI file is replaced only where a plain file or nothing is: a link is followed, and a
// FIFO or a device (itself or at the end of a link) fails the open and is left as it was.
TEST(CaptureMidiFile, OnlyAPlainFileIsReplacedAndALinkIsFollowed) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    // Nothing reads this FIFO, so an open for writing that waits for a reader would hang the test.
    ASSERT_EQ(mkfifo((dir / "fifo.mid").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "null.mid");
    fs::create_directory(dir / "kept");
    dir.write("kept/real.mid", "old");
    // A relative link target counts from the folder of the link, not from the working folder.
    fs::create_symlink("kept/real.mid", dir / "linked.mid");
    struct Case {
        const char* name;
        const char* smf;
        fs::path left;  // what is there afterwards
        fs::file_type type;
    };
    const Case cases[] = {
        {"a FIFO", "fifo.mid", dir / "fifo.mid", fs::file_type::fifo},
        {"a link to a device", "null.mid", "/dev/null", fs::file_type::character},
        {"a link to a file", "linked.mid", dir / "kept/real.mid", fs::file_type::regular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool plain = c.type == fs::file_type::regular;
        CaptureBackend capture(CaptureSettings{"", (dir / c.smf).string()});
        std::string error;
        EXPECT_EQ(capture.open(error), plain) << error;
        if (!plain) {
            EXPECT_NE(error.find("is not a plain file; not replaced"), std::string::npos) << error;
            EXPECT_NE(error.find(c.smf), std::string::npos) << error;
        }
        ::testing::internal::CaptureStderr();
        // Message and close are called after a refused open too, to show that they leave the
        // target alone. Where the open succeeded the message is needed, because a device that was
        // sent nothing leaves the old file in place.
        capture.message(std::vector<uint8_t>{0x90, 0x3C, 0x40}, 0);
        capture.close();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fs::symlink_status(c.left).type(), c.type);
        if (plain) {
            EXPECT_TRUE(fs::is_symlink(dir / c.smf)) << "the link stays";
            EXPECT_EQ(test::readFile(c.left).substr(0, 4), "MThd");
        }
    }
}

// Sends bytes through the open device's msMIDImsg entry (device index 0: C800:0014).
void send(std::vector<uint8_t> bytes) {
    // The entry takes a far pointer and a word count, so the bytes must lie in the machine's
    // memory first, and one call carries at most 65535 of them.
    machine().memory().writeBytes(DriverTest::Buffer, bytes);
    machine().farCall(FarPtr(0xC800, 0x14),
                      {Arg::far(DriverTest::Buffer), Arg::word(uint16_t(bytes.size()))});
}

// Reads the file anew at each call, so it shows what has been written by then, even while the
// device is open. A missing file gives no lines.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

TEST_F(Capture, EachCallIsOneLineOnDiskWhenTheCallReturns) {
    auto log = dir() / "capture.log";
    auto smf = dir() / "capture.mid";
    start("[[device]]\nbackend = \"capture\"\ncapture = \"" + log.string() + "\"\nsmf = \"" +
          smf.string() + "\"\n");
    ASSERT_FALSE(open(1).isNull());
    machine().advance(Second / 4);
    send({0x90, 0x3C, 0x40});
    double first = machine().seconds();
    ASSERT_EQ(lines(log).size(), 1u);
    machine().advance(Second);
    // A lone data byte and a real-time byte get lines of their own: the log keeps the calls as
    // they were made and does not join them into messages.
    send({0x3C});
    send({0xF8});
    auto l = lines(log);
    ASSERT_EQ(l.size(), 3u);
    // Comparing from the tab onwards leaves out the time, which is checked as a number below; stod
    // stops at the tab.
    EXPECT_EQ(l[0].substr(l[0].find('\t')), "\t90 3c 40");
    EXPECT_EQ(l[1].substr(l[1].find('\t')), "\t3c");
    EXPECT_EQ(l[2].substr(l[2].find('\t')), "\tf8");
    EXPECT_NEAR(std::stod(l[0]), first, 1e-5);
    EXPECT_NEAR(std::stod(l[2]) - std::stod(l[0]), 1.0, 1e-5);
    EXPECT_FALSE(std::filesystem::exists(smf)) << "the MIDI file is written at close";
    close(1);
    std::string midi = test::readFile(smf);
    EXPECT_EQ(midi.substr(0, 4), "MThd");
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
    // The reset alone counts as a use: it empties the log although it adds no line.
    EXPECT_EQ(test::readFile(log), "");
    send({0xC0, 0x05});
    close(1);
    ASSERT_EQ(lines(log).size(), 1u);
    EXPECT_EQ(lines(log)[0].substr(lines(log)[0].find('\t')), "\tc0 05");
    EXPECT_EQ(test::readFile(smf).find("\x90\x3C\x40"), std::string::npos);
}

TEST_F(Capture, ABackendThatCannotOpenFailsTheOpenWithOneLine) {
    // The folder no/such is never made, so the log cannot be created. The caller gets a null
    // table, and the line on stderr must name both the path and the backend.
    start("[[device]]\nbackend = \"capture\"\ncapture = \"" + (dir() / "no/such/x.log").string() +
          "\"\n");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(open(1).isNull());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("no/such/x.log"), std::string::npos) << err;
    EXPECT_NE(err.find("capture"), std::string::npos) << err;
}

TEST_F(Capture, AMidiFileNameTooLongForTheHostFailsTheOpenWithOneLine) {
    // The name has 304 characters, more than the 255 bytes that Linux file systems commonly allow.
    // The failure has to show at the open, because at the close the recording would already be
    // lost.
    const std::string name = std::string(300, 'n') + ".mid";
    start("[[device]]\nbackend = \"capture\"\nsmf = \"" + (dir() / name).string() + "\"\n");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(open(1).isNull());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("capture: cannot write"), std::string::npos) << err;
}

struct Received {
    uint16_t han, delta, mbyte;
    uint32_t filler;
    double at;
    bool interrupts;
};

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
    // Each read takes the next argument, so the reads must keep the order of the parameters: three
    // words, then a double word.
    FarPtr receiver = machine().bind(layout::ProgramCodeSegment, "receiver", [&](CallFrame& f) {
        Received r;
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
    // The slot is filled after 0.3 s, so the byte due at 0.2 s finds no receiver, and it is not
    // kept for later.
    machine().memory().writeFar(table + 92, receiver);
    while (machine().seconds() < 1.2) machine().idle();
    // Closing at 1.2 s and then running on past 2.0 s shows that the close cancels input that is
    // still due.
    close(6);
    while (machine().seconds() < 2.5) machine().idle();

    ASSERT_EQ(got.size(), 4u) << "the byte at 0.2 s was dropped, the one at 2.0 s came after "
                                 "the close";
    const uint16_t bytes[] = {0x90, 0x3C, 0x40, 0xFE};
    // Deltas are in milliseconds. The dropped byte does not restart the count: 0.5 s is 500 from
    // the open, not 300 from the byte at 0.2 s. The next two bytes belong to the same entry and
    // get 0, and 1.0 s is 500 after them.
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
