// Far pointers, the machine's memory and the DOS memory arena.
#include <gtest/gtest.h>

#include <numeric>

#include "machine/dos_memory.h"
#include "machine/far_ptr.h"
#include "machine/layout.h"
#include "machine/memory.h"

namespace skq {
namespace {

// Holds the address arithmetic, the memory and the allocators of an emulated real-mode machine to
// exact values. A far pointer becomes the linear address segment * 16 + offset, and the memory
// tests reach the same bytes through different pointers to show that only the linear address
// counts. Each test builds its own object, so nothing carries over between tests, but inside a
// test the later checks rely on what earlier calls left behind.
TEST(MachineFarPtr, LinearAddressAndNormalisation) {
    struct Case {
        FarPtr p;
        uint32_t linear;
        FarPtr normalized;
    };
    // 1234:5678 is 12340h + 5678h = 179B8h, which splits into segment 179Bh and offset 8. For
    // FFFF:FFFF, linear 10FFEFh, the segment would be 10FFEh, too big for 16 bits, so the pair
    // stays as it is.
    const Case cases[] = {
        {{0x0000, 0x0000}, 0x00000, {0x0000, 0x0000}},
        {{0x1234, 0x5678}, 0x179B8, {0x179B, 0x0008}},
        {{0x179B, 0x0008}, 0x179B8, {0x179B, 0x0008}},
        {{0xB800, 0x0F9F}, 0xB8F9F, {0xB8F9, 0x000F}},
        {{0xFFFF, 0xFFFF}, 0x10FFEF, {0xFFFF, 0xFFFF}},  // the high memory area
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.p.seg << ":" << c.p.off);
        EXPECT_EQ(c.p.linear().value, c.linear);
        EXPECT_EQ(c.p.normalized().linear().value, c.linear);
        EXPECT_EQ(c.p.normalized().off, c.normalized.off);
        EXPECT_EQ(c.p.normalized().seg, c.normalized.seg);
    }
    EXPECT_EQ(FarPtr::fromDword(0xC8000012).seg, 0xC800);
    EXPECT_EQ(FarPtr::fromDword(0xC8000012).off, 0x0012);
    EXPECT_EQ(FarPtr(0xC800, 0x0012).toDword(), 0xC8000012u);
    // Far arithmetic wraps within the segment; huge arithmetic crosses it.
    EXPECT_EQ(FarPtr(0x2000, 0xFFFF) + 1, FarPtr(0x2000, 0x0000));
    // The carry goes into the segment here, and the result comes out normalised: 30000h - 1 is
    // 2FFF:000F, not 2000:FFFF.
    EXPECT_EQ(FarPtr(0x2000, 0xFFFF).hugeAdd(1), FarPtr(0x3000, 0x0000));
    EXPECT_EQ(FarPtr(0x3000, 0x0000).hugeAdd(-1), FarPtr(0x2FFF, 0x000F));
}

TEST(MachineMemory, LittleEndianAccessAtAnyAlignment) {
    Memory m;
    const FarPtr p(0x2000, 0x0001);
    m.write32(p, 0x11223344);
    EXPECT_EQ(m.read8(p), 0x44);
    EXPECT_EQ(m.read8(p + 3), 0x11);
    EXPECT_EQ(m.read16(p + 1), 0x2233);
    EXPECT_EQ(m.read32(FarPtr(0x1FFF, 0x0011)), 0x11223344u);  // same linear address
    m.writeFar(p, FarPtr(0xC800, 0x0040));
    EXPECT_EQ(m.read16(p), 0x0040);  // offset first
    EXPECT_EQ(m.read16(p + 2), 0xC800);
    EXPECT_EQ(m.readFar(p), FarPtr(0xC800, 0x0040));
}

TEST(MachineMemory, BlockCopiesCrossSegmentsAndWrapAtTheEnd) {
    Memory m;
    std::vector<uint8_t> block(70000);
    std::iota(block.begin(), block.end(), uint8_t(1));
    const FarPtr start(0x2FFF, 0x0008);  // 8 bytes before linear 30000h
    // 70000 bytes from 2FFF8h run up to 41168h, so the copy passes two 64K boundaries; an offset
    // that wrapped would never reach 40000h.
    m.writeBytes(start, block);
    EXPECT_EQ(m.bytes(start, uint32_t(block.size())), block);
    EXPECT_EQ(m.read8(FarPtr(0x3000, 0x0000)), block[8]);
    EXPECT_EQ(m.read8(FarPtr(0x4000, 0x0000)), block[8 + 0x10000]);

    // The last far address is FFFF:FFFF; linear addresses past the end of memory wrap to 0.
    m.write32(FarPtr(0xFFFF, 0xFFFC), 0xB1B2B3B4);
    EXPECT_EQ(m.read32(LinearAddress{0x10FFEC}), 0xB1B2B3B4u);
    const LinearAddress last{layout::MemorySize - 2};
    // Only A1h and A2h fit in the last two bytes; A3h and A4h land at 0 and 1.
    m.write32(last, 0xA4A3A2A1);
    EXPECT_EQ(m.read16(LinearAddress{0}), 0xA4A3);
    EXPECT_EQ(m.read32(last), 0xA4A3A2A1u);

    m.fill(FarPtr(0x5000, 0xFFFE), 4, 0x7E);
    EXPECT_EQ(m.read32(FarPtr(0x5000, 0xFFFE)), 0x7E7E7E7Eu);
}

TEST(MachineMemory, StringsStopAtNulOrLength) {
    Memory m;
    const FarPtr p(0x0700, 0x0100);
    m.writeString(p, "MIDI");
    EXPECT_EQ(m.read8(p + 4), 0);
    EXPECT_EQ(m.readString(p, 40), "MIDI");
    EXPECT_EQ(m.readString(p, 2), "MI");
}

TEST(MachineMemory, VideoWritesAreReportedOncePerCell) {
    Memory m;
    const FarPtr video(layout::VideoSegment, 0);
    m.write8(video + 1, 0x1F);            // attribute of cell 0
    // A cell is two bytes, so offset 162 is cell 81; the word write touches both bytes and still
    // counts once.
    m.write16(video + 2 * 81, 0x0741);    // cell 81
    m.write8(video + 4000, 1);            // just past the screen
    m.write8(FarPtr(0xB7FF, 0x000F), 1);  // just before it
    EXPECT_EQ(m.takeDirtyCells(), (std::vector<int>{0, 81}));
    EXPECT_TRUE(m.takeDirtyCells().empty());
    // Offset 3998 is cell 1999, the last of 2000; the second pair starts at 4000 and is not
    // reported.
    m.writeBytes(video + 3998, std::vector<uint8_t>{'x', 7, 'y', 7});
    EXPECT_EQ(m.takeDirtyCells(), (std::vector<int>{1999}));
}

TEST(MachineDosArena, FirstFitReleaseAndOutOfMemory) {
    DosArena a(0x1700, 0x1000);
    auto b1 = a.allocate(0x100);
    auto b2 = a.allocate(0x200);
    auto b3 = a.allocate(0x100);
    ASSERT_TRUE(b1 && b2 && b3);
    EXPECT_EQ(*b1, 0x1700);
    EXPECT_EQ(*b2, 0x1800);
    EXPECT_EQ(*b3, 0x1A00);
    EXPECT_EQ(a.totalFree(), 0x0C00u);
    EXPECT_EQ(a.largestFree(), 0x0C00u);

    EXPECT_TRUE(a.release(*b2));
    EXPECT_FALSE(a.release(*b2));     // already free
    EXPECT_FALSE(a.release(0x1750));  // inside a block, not its start
    EXPECT_FALSE(a.release(0x9000));  // outside the arena
    EXPECT_EQ(a.blocksInUse(), 2u);

    EXPECT_EQ(a.allocate(0x180), std::optional<uint16_t>(0x1800));  // the hole, first fit
    // The hole of 200h has 80h left at 1980h, so this block goes behind b3, and B00h paragraphs
    // remain from 1C00h to the arena's end at 2700h.
    EXPECT_EQ(a.allocate(0x100), std::optional<uint16_t>(0x1B00));  // hole too small now
    EXPECT_EQ(a.allocate(0x0B01), std::nullopt);
    EXPECT_EQ(a.allocate(0x0B00), std::optional<uint16_t>(0x1C00));  // exactly the rest
    EXPECT_EQ(a.largestFree(), 0x80u);                               // the rest of the hole
    EXPECT_EQ(a.allocate(0x81), std::nullopt);
}

TEST(MachineStatics, AFullSegmentGivesNoAddressEvenForNoBytes) {
    StaticArea area(0x1000);
    const auto first = area.place(10);
    ASSERT_TRUE(first);
    // This fills the segment to exactly 10000h bytes. The next offset would be 10000h, which is 0
    // in 16 bits, so even an empty request has to fail.
    EXPECT_TRUE(area.place(0x10000 - 10));
    EXPECT_FALSE(area.place(1));
    EXPECT_FALSE(area.place(0)) << "offset 0 again would be the first static";
}

TEST(MachineDosArena, ZeroParagraphBlocksHaveTheirOwnSegment) {
    DosArena a(0x1700, 4);
    auto z1 = a.allocate(0);
    auto z2 = a.allocate(0);
    ASSERT_TRUE(z1 && z2);
    EXPECT_NE(*z1, *z2);
    EXPECT_TRUE(a.release(*z1));
    EXPECT_TRUE(a.release(*z2));
    // The released blocks must leave one run of four paragraphs, or this request would not fit.
    EXPECT_EQ(a.allocate(4), std::optional<uint16_t>(0x1700));
    EXPECT_EQ(a.allocate(0), std::nullopt);
}

}  // namespace
}  // namespace skq
