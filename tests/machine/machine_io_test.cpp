// The keyboard (key scripts, the terminal's escape sequences), the text screen and DOS files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "machine/machine.h"
#include "machine/video.h"
#include "support/run.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using test::virtualMachine;

// The script lists f10 at 3 s first, yet it is expected after the 2.25 s keys: the parser orders
// by time. Equal times keep their script order, as the four arrows show. In "4::" the first colon
// ends the time and the second is the key. Keys with no character give two bytes, 0 and then a
// scan code.
TEST(MachineKeyScript, NamesAndTimes) {
    std::string error;
    auto keys = parseKeyScript(
        "3:f10 0.5:esc 1:space 1:enter 2:f1 2.25:up 2.25:down 2.25:left 2.25:right 4:q 4:Q 4::",
        error);
    ASSERT_TRUE(keys) << error;
    const std::vector<std::pair<double, Bytes>> expected = {
        {0.5, {0x1B}},     {1, {0x20}},       {1, {0x0D}},       {2, {0, 0x3B}},
        {2.25, {0, 0x48}}, {2.25, {0, 0x50}}, {2.25, {0, 0x4B}}, {2.25, {0, 0x4D}},
        {3, {0, 0x44}},    {4, {'q'}},        {4, {'Q'}},        {4, {':'}}};
    ASSERT_EQ(keys->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*keys)[i].time_s, expected[i].first);
        EXPECT_EQ((*keys)[i].bytes, expected[i].second);
    }
    // A blank script is valid and holds no keys. It must not be confused with the empty optional
    // that a malformed script gives.
    EXPECT_TRUE(parseKeyScript("  ", error).value().empty());
}

TEST(MachineKeyScript, MalformedScriptsAreRefused) {
    // Entries fail for a missing, non-numeric or negative time, or for a key that is neither a
    // known name nor a single character. In "1:esc 2" the first entry is good, but one bad entry
    // refuses the whole script.
    for (const char* bad : {"esc", "1:", ":esc", "x:esc", "-1:esc", "1:f11", "1:escape", "1:ab",
                            "1.5s:esc", "1:esc 2"}) {
        SCOPED_TRACE(bad);
        std::string error;
        EXPECT_FALSE(parseKeyScript(bad, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(MachineKeyDecoder, TerminalSequencesBecomeDosKeys) {
    struct Case {
        const char* typed;
        Bytes keys;
    };
    // Several spellings lead to one key: F1 comes as ESC O P, ESC [11~ or ESC [[A. The modifier in
    // "[1;5C" is dropped, leaving a plain right arrow, and 0x7F becomes backspace, 0x08.
    const Case cases[] = {
        {"\x1b[A", {0, 0x48}},          {"\x1b[B", {0, 0x50}},
        {"\x1b[C", {0, 0x4D}},          {"\x1b[D", {0, 0x4B}},
        {"\x1bOA", {0, 0x48}},          {"\x1bOP", {0, 0x3B}},
        {"\x1bOS", {0, 0x3E}},          {"\x1b[15~", {0, 0x3F}},
        {"\x1b[17~", {0, 0x40}},        {"\x1b[21~", {0, 0x44}},
        {"\x1b[11~", {0, 0x3B}},        {"\x1b[[A", {0, 0x3B}},
        {"\x1b[1;5C", {0, 0x4D}},       {"\x1b", {0x1B}},
        {"\x1bq", {0x1B, 'q'}},         {"\x1b\x1b[B", {0x1B, 0, 0x50}},
        {"a\x7f\r", {'a', 0x08, 0x0D}}, {"\x1b[99~x", {'x'}},  // an unknown sequence is dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.typed)));
        // A new decoder for each case, so bytes held from one sequence cannot run into the next.
        KeyDecoder d;
        std::deque<uint8_t> out;
        const std::string typed = c.typed;
        d.feed(reinterpret_cast<const uint8_t*>(typed.data()), typed.size(), out);
        // A lone ESC may be the start of a sequence, so feed holds it back. Flush ends the wait
        // and lets it out as the key itself.
        d.flush(out);
        EXPECT_EQ(Bytes(out.begin(), out.end()), c.keys);
    }
    // A sequence split over reads is held until it is whole.
    KeyDecoder d;
    std::deque<uint8_t> out;
    for (uint8_t b : Bytes{0x1B, '[', '2', '0'}) {
        d.feed(&b, 1, out);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(d.pending());
    }
    const uint8_t tilde = '~';
    d.feed(&tilde, 1, out);
    EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{0, 0x43}));
    EXPECT_FALSE(d.pending());
}

TEST(MachineKeyboard, ScriptedKeysArriveAtTheirMachineTimes) {
    MachineConfig c = virtualMachine();
    std::string error;
    c.keys = parseKeyScript("0.5:a 2:f1", error).value();
    Machine& m = resetMachine(c);
    EXPECT_FALSE(m.keyReady());
    // No key is due yet, so readKey idles the machine until its time reaches 0.5 s and then
    // returns the key.
    EXPECT_EQ(m.readKey(), 'a');
    EXPECT_GE(m.seconds(), 0.5);
    EXPECT_LT(m.seconds(), 0.51);  // the idle call woke at the key, not at the next tick
    EXPECT_FALSE(m.keyReady());
    // F1 takes two reads, as on DOS: 0 first, then the scan code 0x3B.
    EXPECT_EQ(m.readKey(), 0);
    EXPECT_EQ(m.readKey(), 0x3B);
    EXPECT_GE(m.seconds(), 2.0);
    for (int i = 0; i < 100; ++i) m.idle();
    EXPECT_FALSE(m.keyReady());  // no terminal and nothing more scripted: no key comes
}

TEST(MachineScreen, DumpIsCharactersThenAttributes) {
    Memory mem;
    const FarPtr video(layout::VideoSegment, 0);
    mem.write8(video, 'A');
    mem.write8(video + 1, 0x1F);
    // Row 24, column 79 is cell 1999, at byte offset 3998. The low byte of the word, 0x7A, is the
    // character and the high byte, 0x4E, its attribute.
    mem.write16(video + 2 * (24 * 80 + 79), 0x4E7A);  // 'z' on red, bottom right
    const std::string dump = screenDump(mem);
    // Each character row is 80 columns and a newline; each attribute row is two hex digits per
    // cell and a newline: 2025 + 4025 = 6050 bytes.
    ASSERT_EQ(dump.size(), 25u * 81 + 25u * 161);
    std::vector<std::string> lines;
    for (size_t at = 0; at < dump.size();) {
        const size_t nl = dump.find('\n', at);
        lines.push_back(dump.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 50u);
    // Untouched memory is zero. A zero character is dumped as a space, while its attribute stays
    // "00".
    EXPECT_EQ(lines[0], "A" + std::string(79, ' '));
    EXPECT_EQ(lines[1], std::string(80, ' '));
    EXPECT_EQ(lines[24], std::string(79, ' ') + "z");
    EXPECT_EQ(lines[25], "1f" + std::string(158, '0'));
    EXPECT_EQ(lines[49], std::string(158, '0') + "4e");
}

TEST(MachineScreen, PaintingPutsCellsAtTheirPlaceAndTheCursorBack) {
    Memory mem;
    mem.write16(FarPtr(layout::VideoSegment, 2 * (2 * 80 + 5)), 0x1E41);  // row 2, column 5
    mem.write16(FarPtr(layout::VideoSegment, 2 * (2 * 80 + 6)), 0x1E42);
    const std::string text = paintCells(mem, mem.takeDirtyCells());
    EXPECT_EQ(text.rfind("\0337", 0), 0u);  // cursor saved first
    // Terminal positions count from 1, so row 2, column 5 becomes 3;6.
    EXPECT_NE(text.find("\033[3;6H"), std::string::npos);
    EXPECT_EQ(text.find("\033[3;7H"), std::string::npos);  // the next cell follows on its own
    EXPECT_NE(text.find("AB"), std::string::npos);
    EXPECT_NE(text.find("93;44"), std::string::npos);  // yellow on blue
    EXPECT_EQ(text.substr(text.size() - 2), "\0338");
    // With no cells to paint, not even the cursor save and restore are written.
    EXPECT_TRUE(paintCells(mem, {}).empty());
}

TEST(MachineScreenDeathTest, ScreenFileIsWrittenAtExit) {
    test::TempDir dir;
    MachineConfig c = virtualMachine();
    c.screen_file = (dir / "screen.txt").string();
    // The block runs in a child process, so the exit ends only the child, and the parent can then
    // read the file it left.
    EXPECT_EXIT(
        {
            Machine& m = resetMachine(c);
            m.memory().write16(FarPtr(layout::VideoSegment, 0), 0x0758);
            m.exit(3);
        },
        testing::ExitedWithCode(3), "");
    const std::string dump = test::readFile(dir / "screen.txt");
    ASSERT_EQ(dump.size(), 25u * 81 + 25u * 161);
    EXPECT_EQ(dump.substr(0, 2), "X ");
    // The attributes start after the 25 character rows, at 25 * 81 = 2025: 07 for the X, 00 for
    // the blank cell beside it.
    EXPECT_EQ(dump.substr(25 * 81, 4), "0700");
}

class MachineFiles : public testing::Test {
  protected:
    void SetUp() override {
        dir_.write("c/lib/Song.MID", "MThd");
        dir_.write("c/x.bnk", "bank");
        dir_.write("d/README.TXT", "d drive");
        dir_.write("rel/here.txt", "relative");
        MachineConfig c = virtualMachine();
        c.drive_c = dir_ / "c";
        c.drives['D'] = dir_ / "d";  // and no drive E:
        m_ = &resetMachine(c);
    }

    test::TempDir dir_;
    Machine* m_ = nullptr;
};

// Lookup ignores case but returns the name as the host spells it. A path without a drive letter
// goes to the current drive, C:.
TEST_F(MachineFiles, DosNamesResolveOntoHostFolders) {
    const fs::path c = dir_ / "c";
    const struct {
        std::string dos;
        std::optional<fs::path> host;
    } cases[] = {
        {"C:\\LIB\\SONG.MID", c / "lib/Song.MID"},
        {"c:/lib/song.mid", c / "lib/Song.MID"},
        {"C:LIB\\Song.MID", c / "lib/Song.MID"},
        {"\\X.BNK", c / "x.bnk"},
        {"C:\\X.bnk", c / "x.bnk"},
        {"D:\\readme.txt", dir_ / "d/README.TXT"},
        {"C:\\NOPE\\NEW.MID", c / "NOPE/NEW.MID"},  // nothing matches: the name as given
        {"E:\\X.BNK", std::nullopt},                // a drive without a folder
        {(dir_ / "c/LIB/song.mid").string(), c / "lib/Song.MID"},  // a host path
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dos);
        EXPECT_EQ(m_->files().resolve(k.dos), k.host);
    }
    const fs::path here = fs::current_path();
    // The working folder belongs to the whole process, so it is changed only around the resolve
    // and put back before the checks.
    fs::current_path(dir_.path());
    auto rel = m_->files().resolve("REL\\HERE.TXT");
    fs::current_path(here);
    EXPECT_EQ(rel, fs::path("rel/here.txt"));
    EXPECT_EQ(m_->files().currentDrive(), 3);
}

TEST_F(MachineFiles, FilesLeftOpenAreClosedWhenTheFilesGo) {
    dir_.write("c/x.bin", "x");
    const auto openDescriptors = [] {
        // The iterator holds a descriptor of its own while it counts. It is in both counts, so the
        // comparison still holds.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        Memory memory;
        DosFiles files(memory, dir_.path() / "c");
        ASSERT_TRUE(files.open("C:\\X.BIN"));
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(MachineFiles, HandlesReadIntoMachineMemory) {
    std::string big(70000, '\0');
    // The pattern repeats only every 256 bytes, so data shifted by less than that is noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    dir_.write("c/big.bin", big);
    DosFiles& files = m_->files();
    auto h = files.open("C:\\BIG.BIN");
    auto h2 = files.open("\\x.bnk");
    ASSERT_TRUE(h && h2);
    // DOS keeps handles 0 to 4 for the standard devices, so the first file gets 5.
    EXPECT_EQ(*h, 5);
    EXPECT_EQ(*h2, 6);
    EXPECT_EQ(files.size(*h), std::optional<uint32_t>(70000));

    // 0x2FFF:0x0008 is linear 0x2FFF8, hence the 8 bytes. The offset also passes 0xFFFF before the
    // end of the read, since 8 + 65535 = 65543.
    const FarPtr dest(0x2FFF, 0x0008);  // crosses a 64 KiB boundary after 8 bytes
    EXPECT_EQ(files.read(*h, dest, 65535), std::optional<uint16_t>(65535));
    const Bytes got = m_->memory().bytes(dest, 65535);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), reinterpret_cast<const uint8_t*>(big.data())));
    EXPECT_EQ(files.tell(*h), std::optional<uint32_t>(65535));
    // Only 4465 bytes are left, so the count is short. At the end of the file it is 0, whereas a
    // closed handle gives no value at all.
    EXPECT_EQ(files.read(*h, dest, 65535), std::optional<uint16_t>(70000 - 65535));
    EXPECT_EQ(files.read(*h, dest, 100), std::optional<uint16_t>(0));  // end of file
    EXPECT_EQ(files.seek(*h, 10), std::optional<uint32_t>(10));
    char host[4];
    EXPECT_EQ(files.readHost(*h, host, 4), std::optional<size_t>(4));
    EXPECT_EQ(host[0], big[10]);

    EXPECT_TRUE(files.close(*h));
    EXPECT_FALSE(files.close(*h));
    EXPECT_EQ(files.read(*h, dest, 1), std::nullopt);
    EXPECT_EQ(files.open("C:\\lib"), std::nullopt);  // a folder
    EXPECT_EQ(files.open("C:\\MISSING.MID"), std::nullopt);
    EXPECT_EQ(files.open("c:/lib/song.mid"), std::optional<uint16_t>(5));  // the lowest free
}

TEST_F(MachineFiles, StreamsCloseTheirHandle) {
    uint16_t handle = 0;
    {
        auto s = DosStream::open(m_->files(), "C:\\LIB\\SONG.MID");
        ASSERT_TRUE(s);
        handle = s->handle();
        // The move hands the handle over and leaves s closed, so only one of the two streams
        // closes it at the end of the block.
        DosStream moved = std::move(*s);
        EXPECT_FALSE(s->isOpen());
        // Zeroed, so the four bytes read are followed by a terminator when the buffer is made into
        // a string.
        char buf[8] = {};
        EXPECT_EQ(moved.readItems(buf, sizeof buf), 4u);
        EXPECT_EQ(std::string(buf), "MThd");
        EXPECT_TRUE(moved.seek(1));
        EXPECT_EQ(moved.tell(), 1u);
    }
    EXPECT_FALSE(m_->files().close(handle));  // already closed by the stream
    EXPECT_FALSE(DosStream::open(m_->files(), "C:\\NONE"));
}

}  // namespace
}  // namespace skq
