// The patch library format's writer and reader, and the mkpatchlib program built on them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devices/fm/fm_patch.h"
#include "devices/fm/op2_bank.h"
#include "devices/wavetable/soundfont.h"
#include "guest/talmo/talmo.h"
#include "host/machine_host.h"
#include "machine/machine.h"
#include "records/patchlib_format.h"
#include "support/run.h"

namespace skq {
namespace {

namespace fs = std::filesystem;
using patchlib::Library;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

// Byte i is the seed XORed with the low 8 bits of i * 13, so seed 1 gives 1, 12, 27. As 13 is odd,
// the pattern repeats only after 256 bytes, and two seeds differ at every position, so a shifted
// or swapped record shows in a comparison.
Bytes bytesOf(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed ^ (i * 13));
    return v;
}

// Covers the edge cases of the format in one library: an empty text, a patch of no bytes (7) that
// still counts as present, and gaps between the numbers, which stay unset and must not be confused
// with patch 7.
Library sample() {
    Library lib;
    lib.texts = {"FM bank", ""};
    lib.patches[0] = bytesOf(40, 1);
    lib.patches[7] = Bytes{};
    lib.patches[200] = bytesOf(9, 2);
    return lib;
}

TEST(MkpatchlibFormat, ReaderFindsWhatTheWriterPut) {
    const Library lib = sample();
    const Bytes file = patchlib::write(lib);
    const auto r = patchlib::read(file);
    ASSERT_TRUE(r.whole()) << r.error;
    // The first ZSTR chunk starts at byte 16. Each takes an 8-byte header, its text and a zero
    // byte, with no padding to an even length: 16 + 16 + 9 puts the krop chunk at the odd offset
    // 41.
    EXPECT_EQ(r.krop, 16u + (8 + 8) + (8 + 1));
    // Every patch that is present costs an 8-byte record header besides its bytes, the empty one
    // too: 48 + 8 + 17 = 73. Absent patches add nothing.
    EXPECT_EQ(r.dataLength, (8 + 40) + 8 + (8 + 9));
    EXPECT_TRUE(r.inMemory());
    EXPECT_TRUE(r.entriesOutside.empty());
    for (int p = 0; p < patchlib::PatchCount; ++p) {
        const auto bytes = patchlib::patchBytes(file, r, p);
        if (!lib.patches[p]) {
            // The OR is zero only when both fields are, which is how the index marks an absent
            // patch. An empty patch differs from it by having an offset.
            EXPECT_EQ(r.index[p].poffset | r.index[p].krodln, 0u) << p;
            EXPECT_FALSE(bytes) << p;
            continue;
        }
        ASSERT_TRUE(bytes) << p;
        EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), *lib.patches[p]) << p;
        // Offsets count from the start of the krop chunk, so the lowest possible one lies past its
        // 8-byte header and the 4096-byte index.
        EXPECT_GE(r.index[p].poffset, 4104u);
    }
    // The RIFF and krop lengths cover what follows them.
    EXPECT_EQ(file[4] | file[5] << 8 | file[6] << 16, int(file.size() - 8));
}

// Reads every prefix of the sample file, from no bytes to all of them. The verdict depends only on
// how much of the index is there: with krop at 41 the index starts at 49, so cuts of 0 to 48 bytes
// are refused, 49 to 4144 are cut short, and from 4145 on the file counts as whole.
TEST(MkpatchlibFormat, ReaderGradesEveryCutAndNeverReadsOutside) {
    const Bytes whole = patchlib::write(sample());
    const uint32_t index = *patchlib::findPatchChunk(whole) + 8;
    for (size_t n = 0; n <= whole.size(); ++n) {
        // A copy of exactly n bytes, so that a read past them is caught by the sanitizer.
        const Bytes cut(whole.begin(), whole.begin() + n);
        const auto r = patchlib::read(cut);
        const auto expected = n < index          ? patchlib::Verdict::Refused
                              : n < index + 4096 ? patchlib::Verdict::CutShort
                                                 : patchlib::Verdict::Whole;
        EXPECT_EQ(r.verdict, expected) << n;
        // Adding up the bytes makes the test touch every one that patchBytes hands out, for
        // refused and short files as well. Without these reads a span reaching past the cut would
        // go unnoticed.
        unsigned sum = 0;
        for (int p = 0; p < patchlib::PatchCount; ++p)
            if (auto b = patchlib::patchBytes(cut, r, p))
                for (uint8_t x : *b) sum += x;
        (void)sum;
        if (r.whole()) {
            // Whole speaks for the index, not for the patch data. Data that is missing shows up in
            // entriesOutside instead, and since the file's last byte belongs to a record, losing
            // just that one must already be reported.
            EXPECT_EQ(r.entriesOutside.empty(), n == whole.size()) << n;
        }
    }
}

// Runs the real program against a temporary folder. GoogleTest builds a new fixture for each test,
// so tests share no files, but several calls of make within one test do: each rewrites lib.txt,
// and an output from an earlier call stays in place.
class Mkpatchlib : public ::testing::Test {
  protected:
    test::RunResult make(const std::string& description) {
        dir.write("lib.txt", description);
        return test::run("mkpatchlib", {(dir / "lib.txt").string(), out().string()});
    }
    fs::path out() const { return dir / "out.bnk"; }
    TempDir dir;
};

// Takes one description through the program, then reads the result twice, with the format's reader
// and with the guest's loader. The patches are given out of order, the hex digits in both cases
// and with or without blanks between pairs, and voice.bin is named relative to the description's
// folder.
TEST_F(Mkpatchlib, WritesALibraryThatTheLoaderTakes) {
    const Bytes big = bytesOf(300, 9);
    dir.write("voice.bin", std::string(big.begin(), big.end()));
    const auto r = make(
        "# a test bank\n"
        "zstr  two blanks before\n"
        "zstr\n"
        "patch 0 hex 01 02 0a0B\n"
        "\n"
        "patch 133 file voice.bin\n"
        "patch 7 hex\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The count includes the empty patch, and the bytes include the record headers: (8 + 4) + (8 +
    // 300) + (8 + 0) = 328.
    EXPECT_EQ(r.out, out().string() + ": 3 patches, 328 bytes of patch data, held in memory\n");

    const Bytes file = [&] {
        const std::string s = test::readFile(out());
        return Bytes(s.begin(), s.end());
    }();
    const auto read = patchlib::read(file);
    ASSERT_TRUE(read.whole());
    // Only one blank separates the statement from its text, so the second one is part of the text:
    // 18 characters and the zero make 19. The bare zstr statement still writes a chunk, with the
    // zero alone.
    EXPECT_EQ(read.krop, 16u + (8 + 19) + (8 + 1));  // " two blanks before" and its zero

    // The library's loader, in this process, holds the same bytes.
    MachineConfig config;
    config.clock = ClockKind::Virtual;
    config.use_terminal = false;
    config.drive_c = dir.path();
    config.dos_path = "";
    // The reset comes before any guest allocation, because the buffers below must belong to the
    // machine that the loader runs in. Drive C: is the temporary folder, which makes the program's
    // out.bnk the guest's C:\OUT.BNK.
    resetMachine(config);
    const FarPtr ms = AllocateBuffer(sizeof(MIDIServices));
    const FarPtr name = machine().allocStatic(16);
    machine().memory().writeString(name, "C:\\OUT.BNK");
    // The loader answers -1 for success here, so a check for a positive or merely nonzero result
    // would say less.
    ASSERT_EQ(TALMOLoadPatchBank(3, ms, name), -1);
    const auto patchAt = [&](int16_t p, uint32_t n) {
        return machine().memory().bytes(GetPatch(3, p), n);
    };
    EXPECT_EQ(patchAt(0, 4), (Bytes{1, 2, 0x0a, 0x0b}));
    EXPECT_EQ(patchAt(133, 300), big);
    // A length of 0 alone does not tell an empty patch from an absent one. The pointer does: patch
    // 7 has a place in the library, patch 8 has none.
    EXPECT_EQ(GetPatchLength(3, 7), 0);
    EXPECT_FALSE(GetPatch(3, 7).isNull());
    EXPECT_TRUE(GetPatch(3, 8).isNull());
}

// The other side of the in-memory limit from the 328-byte library above. The total is 70000 bytes
// plus one 8-byte header, the file is named by an absolute path this time, and a single patch is
// reported in the singular.
TEST_F(Mkpatchlib, LongDataIsReportedAsReadFromDisk) {
    dir.write("big.bin", std::string(70000, 'x'));
    const auto r = make("patch 1 file " + (dir / "big.bin").string() + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, out().string() + ": 1 patch, 70008 bytes of patch data, read from disk\n");
}

TEST_F(Mkpatchlib, RefusesADescriptionWithOneLine) {
    struct Case {
        std::string description;
        std::string message;  // after "mkpatchlib: "
    };
    const std::string desc = (dir / "lib.txt").string();
    const Case cases[] = {
        {"patch 256 hex 00\n", desc + ":1: patch number \"256\" is not 0 to 255"},
        {"patch -1 hex 00\n", desc + ":1: patch number \"-1\" is not 0 to 255"},
        {"patch 1 hex 00\n# again\npatch 1 hex 01\n", desc + ":3: patch 1 is described twice"},
        {"patch 1 hex 0\n", desc + ":1: the bytes are not pairs of hex digits"},
        {"patch 1 hex 0g\n", desc + ":1: the bytes are not pairs of hex digits"},
        {"patch 1 file\n", desc + ":1: no file named"},
        {"patch 1 file none.bin\n",
         desc + ":1: cannot read " + (dir / "none.bin").string() + ": No such file or directory"},
        {"patch 1 midi 00\n",
         desc + ":1: \"patch N\" must be followed by \"file PATH\" or \"hex BYTES\""},
        {"sample 1\n", desc + ":1: unknown statement \"sample\""},
        {"zstr " + std::string(4064, 'z') + "\n",
         "the ZSTR chunks end at byte 4089, past 4088: the loader needs the \"krop\" identifier "
         "and length within the first 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description.substr(0, 40));
        const auto r = make(c.description);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "mkpatchlib: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out()));
    }
    // The longest text that still leaves the krop header in the first 4096 bytes.
    EXPECT_EQ(make("zstr " + std::string(4063, 'z') + "\n").exit_code, 0);
}

TEST_F(Mkpatchlib, HelpDescribesTheFormat) {
    const auto help = test::run("mkpatchlib", {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // A search that may only match at position 0, so the usage line must come first in the output
    // and not just somewhere in it. The statements below may stand anywhere.
    EXPECT_EQ(help.out.rfind("usage: mkpatchlib DESCRIPTION OUTPUT\n", 0), 0u);
    for (const char* statement :
         {"zstr TEXT", "patch N file PATH", "patch N hex BYTES", "--bank OP2FILE", "--pad BYTES"})
        EXPECT_NE(help.out.find(statement), std::string::npos) << statement;
    EXPECT_EQ(test::run("mkpatchlib", {"-h"}).out, help.out);
}

Bytes fileBytes(const fs::path& path) {
    const std::string s = test::readFile(path);
    return Bytes(s.begin(), s.end());
}

fs::path genmidiPath() {
    return test::sourceDir() / "data" / "fm-bank" / "GENMIDI.op2";
}

// The first ZSTR chunk's text, without its zero byte.
std::string firstText(const Bytes& file) {
    if (file.size() < 24) return {};
    // The length is stored low byte first. The top byte is widened to unsigned before the shift,
    // since a value of 128 or more shifted by 24 would not fit a signed int.
    const uint32_t len = file[20] | file[21] << 8 | file[22] << 16 | uint32_t(file[23]) << 24;
    // A length of 0 is turned away here because the text below ends at len - 1, leaving out the
    // zero byte that the length includes.
    if (std::string(file.begin() + 16, file.begin() + 20) != "ZSTR" || len == 0 ||
        24 + len > file.size())
        return {};
    return std::string(file.begin() + 24, file.begin() + 24 + len - 1);
}

// Works out the expected records and names from the bank itself, using the same encoder and index
// mapping as the library code, and compares them with what the program wrote. It therefore checks
// how the library is put together, not whether the encoding of a single instrument is right.
TEST_F(Mkpatchlib, BuildsTheFmLibraryFromTheBank) {
    const auto bank = fm::readOp2(fileBytes(genmidiPath()));
    ASSERT_TRUE(bank.whole());
    // Patch p's expected record, or nothing for an index the bank does not fill.
    std::array<std::optional<Bytes>, patchlib::PatchCount> expected;
    std::string names =
        "GENMIDI.op2: FM instruments, a line each: the patch number, a blank, the name";
    for (int i = 0; i < fm::Op2InstrumentCount; ++i) {
        const auto record = fm::encodePatch(bank.bank.patches[i]);
        // Instrument i does not simply become patch i, so both the records and the printed numbers
        // go through op2LibraryIndex. Numbers that no instrument maps to stay unset and must be
        // absent from the library.
        expected[fm::op2LibraryIndex(i)] = Bytes(record.begin(), record.end());
        names += "\n" + std::to_string(fm::op2LibraryIndex(i)) + " " + bank.bank.names[i];
    }

    struct Case {
        std::vector<std::string> options;
        uint32_t data_length;
        const char* where;
    };
    // Each of the 175 instruments takes 40 bytes, an 8-byte header and a 32-byte record, which
    // makes 7000. Padding raises the data length to 77000, enough to move the library from memory
    // to disk, yet the patches and the text must come out the same in both runs.
    for (const Case& c : {Case{{}, 175 * 40, "held in memory"},
                          Case{{"--pad", "70000"}, 175 * 40 + 70000, "read from disk"}}) {
        SCOPED_TRACE(c.where);
        std::vector<std::string> args = c.options;
        for (const std::string& a : {std::string("--bank"), genmidiPath().string(), out().string()})
            args.push_back(a);
        const auto r = test::run("mkpatchlib", args);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, out().string() + ": 175 patches, " + std::to_string(c.data_length) +
                             " bytes of patch data, " + c.where + "\n");
        const Bytes file = fileBytes(out());
        const auto read = patchlib::read(file);
        ASSERT_TRUE(read.whole()) << read.error;
        EXPECT_EQ(read.dataLength, c.data_length);
        EXPECT_TRUE(read.entriesOutside.empty());
        for (int p = 0; p < patchlib::PatchCount; ++p) {
            const auto bytes = patchlib::patchBytes(file, read, p);
            ASSERT_EQ(bytes.has_value(), expected[p].has_value()) << p;
            if (bytes) {
                EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), *expected[p]) << p;
            }
        }
        EXPECT_EQ(firstText(file), names);
    }
    // The build's library on drive C: is this one.
    const auto r = test::run("mkpatchlib", {"--bank", genmidiPath().string(), out().string()});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(fileBytes(test::buildDir() / "data" / "GENMIDI.KRL"), fileBytes(out()));
}

// Only a plain file is replaced: a link is followed to the file it leads to, and anything else
// is refused before a byte is written and left as it was (never removed).
TEST_F(Mkpatchlib, AnOutputThatIsNoPlainFileIsRefusedAndLeftAsItWas) {
    dir.write("lib.txt", "patch 1 hex 00\n");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink("/dev/null", dir / "null");
    struct Case {
        const char* output;
        fs::path left;  // what is there afterwards
        fs::file_type type;
    };
    const Case cases[] = {
        {"fifo", dir / "fifo", fs::file_type::fifo},
        {"folder", dir / "folder", fs::file_type::directory},
        {"null", "/dev/null", fs::file_type::character},
    };
    test::RunOptions o;
    o.timeout_s = 20;  // an output opened for writing as it is would wait for a FIFO's reader
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const fs::path output = dir / c.output;
        const auto r = test::run("mkpatchlib", {(dir / "lib.txt").string(), output.string()}, o);
        EXPECT_EQ(r.exit_code, 1);
        // The message names the path as given on the command line, so for the link to /dev/null it
        // is the link and not its target.
        EXPECT_EQ(r.err.rfind("mkpatchlib: " + output.string(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" is not a plain file; not replaced\n"), std::string::npos) << r.err;
        // symlink_status does not follow links. For the null case this looks at the device itself,
        // while the next check looks at the link, so replacing either of them would be noticed.
        EXPECT_EQ(fs::symlink_status(c.left).type(), c.type);
        EXPECT_TRUE(fs::exists(fs::symlink_status(output))) << "not removed";
    }
    // A link to a library elsewhere: the library is replaced, the link stays.
    fs::create_directory(dir / "kept");
    dir.write("kept/old.bnk", "an older library");
    // The target is relative, so it resolves from the folder that holds the link, not from the
    // working directory. A program that follows the link by hand has to do the same.
    fs::create_symlink("kept/old.bnk", out());
    const auto r = make("patch 1 hex 00 01\n");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(fs::is_symlink(out()));
    // The old content was plain text that the reader would refuse, so a whole library here proves
    // that the link's target was rewritten.
    EXPECT_TRUE(patchlib::read(fileBytes(dir / "kept" / "old.bnk")).whole());
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "kept")) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary left";
}

TEST_F(Mkpatchlib, RefusesABadBankWithOneLine) {
    // This file has a wrong identifier and is also far too short. The expected message is about
    // the identifier, so that is checked before the size; the cut file below keeps the first 100
    // bytes of a real bank, passes that check and fails on its length.
    const fs::path other = dir.write("other.op2", "#OPL_I#.and more");
    const std::string genmidi = test::readFile(genmidiPath());
    const fs::path cut = dir.write("cut.op2", genmidi.substr(0, 100));
    struct Case {
        fs::path bank;
        std::string message;  // after "mkpatchlib: "
    };
    const Case cases[] = {
        {dir / "none.op2",
         "cannot read the bank " + (dir / "none.op2").string() + ": No such file or directory"},
        {other, other.string() + " is not an .op2 bank: it does not begin with \"#OPL_II#\""},
        {cut, cut.string() + " is not an .op2 bank: it has 100 bytes, the bank needs 11908"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = test::run("mkpatchlib", {"--bank", c.bank.string(), out().string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "mkpatchlib: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(out()));
    }
}

// A command line that is wrong: one line that says what is wrong, a pointer to --help, status 2,
// and nothing read or written.
TEST_F(Mkpatchlib, AWrongCommandLineIsOneLineAndStatusTwo) {
    const std::string bank = genmidiPath().string();
    const std::string o = out().string();
    // The upper bound is 2^31 - 65536. The cases try the first value past it, 2147418113, as well
    // as a number with a trailing letter and an empty value.
    const std::string pad = "--pad takes a number of bytes from 0 to 2147418112, not ";
    struct Case {
        std::vector<std::string> args;
        std::string message;  // after "mkpatchlib: "
    };
    // With --bank the only file expected is the output, which is why lib.txt is taken for it and
    // the real output path becomes the extra one. A value missing at the end of the line and an
    // empty one after "=" are reported alike for --bank, but differently for --pad.
    const Case cases[] = {
        {{}, "no DESCRIPTION and OUTPUT given"},
        {{"lib.txt"}, "no OUTPUT given"},
        {{"--bank", bank}, "no OUTPUT given"},
        {{"--pad", "10"}, "no DESCRIPTION and OUTPUT given"},
        {{"lib.txt", o, "more.bnk"}, "one file too many: \"more.bnk\" after \"" + o + "\""},
        {{"--bank", bank, "lib.txt", o}, "one file too many: \"" + o + "\" after \"lib.txt\""},
        {{"--pad", "12x", "--bank", bank, o}, pad + "\"12x\""},
        {{"--pad=2147418113", "--bank", bank, o}, pad + "\"2147418113\""},
        {{"--bank", bank, o, "--pad="}, pad + "\"\""},
        {{"--bank", bank, o, "--pad"}, "--pad needs a number of bytes"},
        {{"--pad", "1", "--pad", "2", "--bank", bank, o}, "--pad is given twice"},
        {{o, "--bank"}, "--bank needs an .op2 file"},
        {{"--bank=", o}, "--bank needs an .op2 file"},
        {{"--soundfont"}, "--soundfont needs a SoundFont"},
        {{"--bank", bank, "--soundfont", bank, o},
         "only one of --bank and --soundfont may be given, and once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = test::run("mkpatchlib", c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err,
                  "mkpatchlib: " + c.message + "\nTry 'mkpatchlib --help' for more information.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out()));
    }
}

// The options stand anywhere and take their value as the next argument or after "=".
TEST_F(Mkpatchlib, OptionsTakeTheirValueEitherWayAndStandAnywhere) {
    dir.write("lib.txt", "patch 1 hex 00 01\n");
    const std::string desc = (dir / "lib.txt").string();
    const std::string bank = genmidiPath().string();
    const std::string o = out().string();
    const std::vector<std::string> lines[] = {
        {desc, o, "--pad", "70000"}, {"--pad=70000", desc, o},          {desc, "--pad=70000", o},
        {"--bank=" + bank, o},       {o, "--pad", "0", "--bank", bank},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(args.front() + " " + args.back());
        // Removes the result of the previous round, so that a run which wrote nothing cannot pass
        // on an older file.
        fs::remove(out());
        const auto r = test::run("mkpatchlib", args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto read = patchlib::read(fileBytes(out()));
        ASSERT_TRUE(read.whole());
        // Picks the three lines that use the description: 70000 bytes of padding, the 8-byte
        // record header and the patch's 2 bytes make 70010. The two bank lines only need to give a
        // whole library.
        if (args.front() == desc || args.front() == "--pad=70000") {
            EXPECT_EQ(read.dataLength, 70000u + patchlib::RecordHeaderBytes + 2);
        }
    }
}

// A SoundFont of one preset of this bank and program, playing one sample, named as the preset
// (as a patch is).
Bytes oneSampleFont(uint16_t bank, uint16_t program) {
    sf2::SoundFont f;
    // The font carries its preset's name because the split names a patch that way. With another
    // name here, the byte-for-byte comparison of this font with its own patch would fail.
    f.name = "p";
    sf2::Sample s;
    s.end = 100;
    s.loop_end = 99;
    f.samples.push_back(s);
    f.smpl.assign(100, 7);
    // Silent points follow the sample data and lie outside the sample, whose end stays at 100.
    f.smpl.resize(100 + sf2::SamplePadPoints, 0);
    f.instruments.push_back({{'i'}, {sf2::Zone{{{sf2::GenSampleId, 0}}, {}}}});
    f.presets.push_back(
        {{'p'}, program, bank, 0, 0, 0, {sf2::Zone{{{sf2::GenInstrument, 0}}, {}}}});
    return sf2::write(f);
}

// Depends on a SoundFont installed on the system and is skipped without it. The 190 patches are
// the 128 melodic programs, each a font with one preset of bank 0, and 62 drum patches from 128
// up, each holding all eight kits.
TEST_F(Mkpatchlib, BuildsTheWavetableLibraryFromTheSoundFont) {
    const fs::path timgm = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!fs::exists(timgm)) GTEST_SKIP() << "TimGM6mb is not installed";
    const auto r = test::run("mkpatchlib", {"--soundfont", timgm.string(), out().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(": 190 patches, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read from disk"), std::string::npos) << r.out;
    const Bytes file = fileBytes(out());
    EXPECT_EQ(fileBytes(test::buildDir() / "data" / "GMWAVE.KRL"), file) << "the build's library";
    const auto read = patchlib::read(file);
    ASSERT_TRUE(read.whole()) << read.error;
    int melodic = 0, drums = 0;
    for (int p = 0; p < patchlib::PatchCount; ++p) {
        const auto bytes = patchlib::patchBytes(file, read, p);
        if (!bytes || bytes->empty()) continue;
        SCOPED_TRACE(p);
        const auto patch = sf2::read(*bytes);
        ASSERT_TRUE(patch.whole()) << patch.error;
        // The embedded SoundFont must fill its record exactly, with no bytes left over after it.
        EXPECT_EQ(patch.bytes, bytes->size());
        if (p < 128) {
            ++melodic;
            ASSERT_EQ(patch.font.presets.size(), 1u);
            EXPECT_EQ(patch.font.presets[0].bank, 0);
            EXPECT_EQ(patch.font.presets[0].program, p);
        } else {
            ++drums;
            for (const auto& kit : patch.font.presets) EXPECT_EQ(kit.bank, sf2::PercussionBank);
            EXPECT_EQ(patch.font.presets.size(), 8u) << "TimGM6mb's eight kits";
        }
    }
    EXPECT_EQ(melodic, 128);
    EXPECT_EQ(drums, 62);
}

// The three bad files fail at successive stages: no RIFF header at all, a header that promises
// more bytes than the file has, and a complete font whose only preset is in bank 5, which is
// neither melodic nor percussion.
TEST_F(Mkpatchlib, RefusesASoundFontItCannotSplitWithOneLine) {
    const Bytes good = oneSampleFont(0, 0);
    const fs::path cut = dir.write("cut.sf2", std::string(good.begin(), good.begin() + 200));
    const fs::path text = dir.write("text.sf2", "not a SoundFont at all");
    const Bytes bank5 = oneSampleFont(5, 0);
    const fs::path other = dir.write("bank5.sf2", std::string(bank5.begin(), bank5.end()));
    struct Case {
        fs::path file;
        std::string message;  // after "mkpatchlib: "
    };
    const Case cases[] = {
        {dir / "none.sf2", "cannot read the SoundFont " + (dir / "none.sf2").string() +
                               ": No such file or directory"},
        {text, text.string() + " is not a SoundFont we can split: not a RIFF file"},
        {cut, cut.string() + " is not a SoundFont we can split: cut short: 200 of its " +
                  std::to_string(good.size()) + " bytes"},
        {other, other.string() + " has no preset of bank 0 nor a drum kit of bank 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = test::run("mkpatchlib", {"--soundfont", c.file.string(), out().string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "mkpatchlib: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(out()));
    }
    const fs::path one = dir.write("one.sf2", std::string(good.begin(), good.end()));
    const auto r = test::run("mkpatchlib", {"--soundfont", one.string(), out().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const Bytes file = fileBytes(out());
    const auto read = patchlib::read(file);
    const auto patch = patchlib::patchBytes(file, read, 0);
    ASSERT_TRUE(patch);
    EXPECT_EQ(Bytes(patch->begin(), patch->end()), good)
        << "a SoundFont of one program is its patch";
}

// One 20 MB sample that the 128 melodic presets share: every patch holds it, 2.6 GB in all. The
// split is refused in one line before it holds them, within 1 GiB of address space.
TEST_F(Mkpatchlib, RefusesASoundFontWhosePatchesWouldPassTheLimitBeforeHoldingThem) {
    sf2::SoundFont f;
    sf2::Sample s;
    // The end counts 16-bit points, so ten million of them are 20 MB, and 128 copies come to 2.56
    // GB, above the limit of 2147418112 bytes.
    s.end = 10'000'000;
    s.loop_end = s.end - 1;
    f.samples.push_back(s);
    f.smpl.assign(s.end + sf2::SamplePadPoints, 0);
    f.instruments.push_back({{'i'}, {sf2::Zone{{{sf2::GenSampleId, 0}}, {}}}});
    for (uint16_t program = 0; program < 128; ++program)
        f.presets.push_back(
            {{'p'}, program, 0, 0, 0, 0, {sf2::Zone{{{sf2::GenInstrument, 0}}, {}}}});
    const Bytes bytes = sf2::write(f);
    // Frees the test's own copy of the samples, which is no longer needed once the font is in
    // bytes.
    f = {};
    const fs::path font = dir.write("shared.sf2", std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> args = {"--soundfont", font.string(), out().string()};
    std::string program = "mkpatchlib";
#if !defined(__SANITIZE_ADDRESS__)
    if (fs::exists("/usr/bin/prlimit")) {
        // prlimit takes its own option first, then the program to run and that program's
        // arguments, so both go in front of the existing ones. The full path is given because
        // prlimit, not the test helper, now starts mkpatchlib.
        args.insert(args.begin(), {"--as=1073741824", (test::buildDir() / "mkpatchlib").string()});
        program = "/usr/bin/prlimit";
    }
#endif
    const auto r = test::run(program, args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("mkpatchlib: " + font.string() + ": its 128 patches would take "), 0u)
        << r.err;
    EXPECT_NE(r.err.find("more than the library's 2147418112"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out()));
}

// Loads the library that the build made, not one written by the test, through the guest's loader.
// A bare file name is enough, as it is found in the root of drive C:.
TEST(MkpatchlibFmLibrary, TheLoaderFindsTheBuiltLibraryOnDriveC) {
    const auto bank = fm::readOp2(fileBytes(genmidiPath()));
    ASSERT_TRUE(bank.whole());
    MachineConfig config;
    config.clock = ClockKind::Virtual;
    config.use_terminal = false;
    config.dos_path = "";                        // nothing but the root of the current drive
    config.drive_c = test::buildDir() / "data";  // the kit's data folder beside the programs
    resetMachine(config);                        // a fresh machine is a fresh library
    const FarPtr ms = AllocateBuffer(sizeof(MIDIServices));
    const FarPtr name = machine().allocStatic(16);
    machine().memory().writeString(name, "GENMIDI.KRL");
    ASSERT_EQ(TALMOLoadPatchBank(3, ms, name), -1);
    // Samples the ends of the two groups in the bank: 0 and 127 are the first and last melodic
    // instruments, 128 and 174 the first and last percussion ones.
    for (int i : {0, 127, 128, 174}) {
        const int16_t p = int16_t(fm::op2LibraryIndex(i));
        SCOPED_TRACE(p);
        const auto record = fm::encodePatch(bank.bank.patches[i]);
        ASSERT_EQ(GetPatchLength(3, p), int32_t(fm::PatchRecordBytes));
        EXPECT_EQ(machine().memory().bytes(GetPatch(3, p), fm::PatchRecordBytes),
                  Bytes(record.begin(), record.end()));
    }
    EXPECT_EQ(GetPatchLength(3, 128), 0);  // no percussion sound for key 0
    TALMOFreePatchBank(3);
}

}  // namespace
}  // namespace skq
