// The FM patch record's writer and bounded parser, and the .op2 bank reader.
#include "devices/fm/fm_patch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "devices/fm/op2_bank.h"

namespace skq::fm {
namespace {

using Bytes = std::vector<uint8_t>;

// A patch with a different value in nearly every field, so that two fields swapped in the record
// show up when it is compared. It has a negative detune, a negative note offset and one above 255,
// which exercise the sign and both bytes of the offset.
FmPatch sample() {
    FmPatch p;
    p.flags = FlagFixedPitch | FlagTwoVoices;
    p.fixed_note = 47;
    p.detune = -3;
    p.voices[0] = FmVoice{{0x21, 0x8F, 0xF2, 0x35, 1}, {0x01, 0x40, 0xA4, 0x0A, 7}, 0x0E, -12};
    p.voices[1] = FmVoice{{0x02, 0x3F, 0x11, 0x22, 2}, {0x33, 0x00, 0x44, 0x55, 3}, 0x01, 300};
    return p;
}

// The single bytes are checked before the round trip, because a mistake shared by writer and
// parser would still read back equal.
TEST(FmPatch, ARecordReadsBackAsWritten) {
    const auto record = encodePatch(sample());
    EXPECT_EQ(record[0], 'F');
    EXPECT_EQ(record[1], 'M');
    EXPECT_EQ(record[2], 1);
    EXPECT_EQ(record[5], 0xFD);       // detune -3
    EXPECT_EQ(record[6 + 11], 0xF4);  // note offset -12, low byte
    // The note offset is stored low byte first: 300 is 0x012C, so byte 30 holds 0x2C and byte 31
    // holds 0x01.
    EXPECT_EQ(record[19 + 11] | record[19 + 12] << 8, 300);
    const Bytes exact(record.begin(), record.end());
    const PatchParse parsed = parsePatch(exact);
    ASSERT_TRUE(parsed.whole()) << parsed.error;
    EXPECT_EQ(parsed.patch, sample());
}

TEST(FmPatch, ParserRefusesAnythingButOneWholeRecord) {
    // An empty block counts as cut short too, not as a wrong tag.
    const auto good = encodePatch(sample());
    // Every cut, each in a block of exactly its size so that a read past it is caught.
    for (size_t n = 0; n < PatchRecordBytes; ++n) {
        const Bytes cut(good.begin(), good.begin() + n);
        const PatchParse r = parsePatch(cut);
        EXPECT_EQ(r.verdict, PatchVerdict::CutShort) << n;
        EXPECT_FALSE(r.error.empty()) << n;
    }
    struct Case {
        const char* name;
        size_t at;  // the byte changed, or the size for "longer"
        uint8_t value;
        PatchVerdict verdict;
    };
    // Each row changes one byte of a good record. The voices start at bytes 6 and 19 and take 13
    // bytes each: five for the modulator, five for the carrier, one for feedback and connection,
    // two for the note offset. A waveform is its operator's fifth byte, hence 6 + 4 and 19 + 9.
    const Case cases[] = {
        {"wrong tag", 0, 'f', PatchVerdict::Refused},
        {"wrong tag, cut too", 1, 'X', PatchVerdict::Refused},
        {"another version", 2, 2, PatchVerdict::Refused},
        {"unknown flag", 3, 0x04, PatchVerdict::Refused},
        {"fixed note above 127", 4, 128, PatchVerdict::Refused},
        {"modulator waveform 8", 6 + 4, 8, PatchVerdict::Refused},
        {"carrier waveform 8 in voice 2", 19 + 9, 8, PatchVerdict::Refused},
        {"output bits in C0h", 6 + 10, 0x1E, PatchVerdict::Refused},
        {"the highest values that are fine", 4, 127, PatchVerdict::Whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b(good.begin(), good.end());
        b[c.at] = c.value;
        // With both faults present the wrong tag must win over the missing bytes, so the verdict
        // is Refused and not CutShort.
        if (c.at == 1) b.resize(5);
        EXPECT_EQ(parsePatch(b).verdict, c.verdict);
    }
    // Trailing bytes are refused even when they are zeros after a valid record.
    for (uint32_t n : {PatchRecordBytes + 1, PatchRecordBytes + 8, 2 * PatchRecordBytes}) {
        Bytes longer(good.begin(), good.end());
        longer.resize(n, 0);
        EXPECT_EQ(parsePatch(longer).verdict, PatchVerdict::Refused) << n;
    }
}

Bytes genmidiBytes() {
    std::ifstream f(std::string(SKQ_SOURCE_DIR) + "/data/fm-bank/GENMIDI.op2", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(FmOp2Bank, ReadsTheGeneralMidiBank) {
    const Bytes bytes = genmidiBytes();
    // Stops here if the bank could not be read, since the raw pointer below has no bounds check.
    ASSERT_EQ(bytes.size(), Op2Bytes);
    const BankRead r = readOp2(bytes);
    ASSERT_TRUE(r.whole()) << r.error;
    EXPECT_EQ(r.bank.names[0], "Acoustic Grand Piano");
    EXPECT_EQ(r.bank.names[128], "Acoustic Bass Drum");
    EXPECT_EQ(r.bank.names[174], "Open Triangle");
    // Melodic entries keep their index; percussion entries from 128 on move up by 35, so entry 174
    // lands at 174 + 35 = 209, which is 128 + key 81.
    EXPECT_EQ(op2LibraryIndex(127), 127);
    EXPECT_EQ(op2LibraryIndex(128), 128 + 35);
    EXPECT_EQ(op2LibraryIndex(174), 128 + 81);

    // The piano, field by field from its raw record.
    const FmPatch& piano = r.bank.patches[0];
    // The instrument records follow the 8-byte tag, 36 bytes each.
    const uint8_t* raw = bytes.data() + 8;
    EXPECT_EQ(piano.flags, 0);
    // The bank stores detune with a bias of 128, so a raw 128 means none.
    EXPECT_EQ(piano.detune, int(raw[2]) - 128);
    // Raw bytes 8 and 9 are merged into the operator's single second byte; the carrier repeats
    // this layout seven bytes further on.
    EXPECT_EQ(piano.voices[0].modulator,
              (FmOperator{raw[4], uint8_t(raw[8] | raw[9]), raw[5], raw[6], raw[7]}));
    EXPECT_EQ(piano.voices[0].feedback_connection, raw[10]);
    EXPECT_EQ(piano.voices[0].carrier,
              (FmOperator{raw[11], uint8_t(raw[15] | raw[16]), raw[12], raw[13], raw[14]}));
    // The flags as the bank has them: 1 fixed pitch, 4 two voices.
    int fixed = 0, two = 0;
    for (int i = 0; i < Op2InstrumentCount; ++i) {
        const uint8_t flags = bytes[8 + 36 * i];
        EXPECT_EQ(r.bank.patches[i].fixedPitch(), bool(flags & 1)) << i;
        EXPECT_EQ(r.bank.patches[i].twoVoices(), bool(flags & 4)) << i;
        // The mask with 4 yields 0 or 4, so it becomes a bool to count one per instrument.
        fixed += flags & 1, two += bool(flags & 4);
    }
    // Without an instrument of each kind, the flag checks above would prove nothing about set
    // flags.
    EXPECT_GT(fixed, 0);
    EXPECT_GT(two, 0);
    // Every converted instrument is a record the parser takes back unchanged.
    for (int i = 0; i < Op2InstrumentCount; ++i) {
        // This also shows that the converted values stay within the parser's limits, such as
        // waveforms below 8.
        const auto record = encodePatch(r.bank.patches[i]);
        const PatchParse back = parsePatch(Bytes(record.begin(), record.end()));
        ASSERT_TRUE(back.whole()) << i << " " << back.error;
        EXPECT_EQ(back.patch, r.bank.patches[i]) << i;
    }
}

TEST(FmOp2Bank, RefusesOtherFilesAndCutBanks) {
    const Bytes whole = genmidiBytes();
    // 6308 is 8 + 36 * 175, a cut right after the instrument records, which is still too short.
    for (uint32_t n : {0u, 7u, 8u, 100u, 6308u, Op2Bytes - 1}) {
        const Bytes cut(whole.begin(), whole.begin() + n);
        // Below 8 bytes the tag itself is incomplete and the bank is refused, unlike a patch
        // record, where a short start is CutShort.
        EXPECT_EQ(readOp2(cut).verdict, n < 8 ? BankVerdict::Refused : BankVerdict::CutShort) << n;
    }
    Bytes other = whole;
    // Replaces the underscore of the tag and keeps the full size, so only the tag can cause the
    // refusal.
    other[4] = 'I';
    EXPECT_EQ(readOp2(other).verdict, BankVerdict::Refused);
    EXPECT_EQ(readOp2(other).error, "it does not begin with \"#OPL_II#\"");
}

}  // namespace
}  // namespace skq::fm
