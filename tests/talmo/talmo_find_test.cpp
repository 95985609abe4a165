// Device discovery and query, the remembered timer rates, and DOS memory blocks, against a small
// fake driver on INT 10h.
#include <gtest/gtest.h>

#include <vector>

#include "guest/talmo/talmo.h"
#include "host/machine_host.h"
#include "machine/layout.h"
#include "machine/machine.h"

namespace skq {
namespace {
using talmo::finddoreg;

struct FakeDevice {
    int16_t handle;
    int16_t classid;
    int16_t ticks;
    bool fail = false;
};

// Answers find and query. The general record goes into the driver's own memory, not into the
// caller's buffer, so a caller that reads its buffer instead of the answer reads the wrong record.
class FakeDriver {
  public:
    static constexpr FarPtr Entry{layout::DriverSegment, 0};
    static constexpr FarPtr Record{layout::DriverSegment, 0x100};

    explicit FakeDriver(std::vector<FakeDevice> list) : devices(std::move(list)) {
        machine().bindAt(Entry, "fake driver", [this](CallFrame& f) { return serve(f.regs); });
        machine().setVector(DriverInterrupt, Entry);
    }

    std::vector<FakeDevice> devices;
    std::vector<Regs> calls;

  private:
    uint32_t serve(Regs& r) {
        calls.push_back(r);
        if (r.ax != DriverFunction) return 0;
        if (r.bx == SF_FIND) {
            size_t i = 0;
            if (r.cx != 0) {
                while (i < devices.size() && devices[i].handle != int16_t(r.cx)) ++i;
                ++i;
            }
            while (i < devices.size() && r.dx != 0 && devices[i].classid != int16_t(r.dx)) ++i;
            r.cx = i < devices.size() ? uint16_t(devices[i].handle) : 0;
        } else if (r.bx == SF_QUERY) {
            const FakeDevice* d = nullptr;
            for (const auto& dev : devices)
                if (dev.handle == int16_t(r.cx)) d = &dev;
            r.ax = 0;
            if (!d || d->fail) return 0;
            r.ax = DriverSuccess;
            if (r.dx != QC_GENERAL) {
                r.si = 0x1234;
                r.di = 0x5678;
                return 0;
            }
            GeneralDeviceClass rec{};
            rec.gdclassid = d->classid;
            rec.gdskqver = SKQ_VERSION;
            // The rate goes into the wave and the MIDI field alike, so that only the class
            // decides which one counts; a volume or unknown device carries one there too.
            rec.u.gdwi.witimerticks = d->classid == DEVCLASS_MIDI ? 33 : d->ticks;
            rec.u.gdmi.mitimerticks = d->classid == DEVCLASS_WAVE ? 33 : d->ticks;
            store(Record, rec);
            r.si = Record.seg;
            r.di = Record.off;
        }
        return 0;
    }
};

class TalmoFind : public ::testing::Test {
  protected:
    void SetUp() override { fresh(512); }
    void fresh(uint32_t dos_kib) {
        MachineConfig config;
        config.clock = ClockKind::Virtual;
        config.use_terminal = false;
        config.dos_memory_kib = dos_kib;
        resetMachine(config);
    }
    std::vector<talmo::DeviceRate> pairs() const {
        std::vector<talmo::DeviceRate> v;
        for (int i = 1; i < talmo::DoregPairs; ++i)
            if (talmo::statics().doreg[i].handle != 0) v.push_back(talmo::statics().doreg[i]);
        return v;
    }
};

TEST_F(TalmoFind, EnumerationRestartsAfterZeroAndAfterMinusOne) {
    FakeDriver drv({{1, DEVCLASS_WAVE, 0},
                    {2, DEVCLASS_MIDI, 0},
                    {3, DEVCLASS_VOLUME, 0},
                    {4, DEVCLASS_MIDI, 0}});
    struct Step {
        int16_t cls;
        int16_t expected;
    };
    const Step steps[] = {
        {2, 2},  {2, 4},  {2, 0}, {2, 2},  // the end of the list, then the first MIDI device again
        {0, 3},  {-1, 0}, {0, 1}, {0, 2},  // -1 starts over: any class from the first device
        {-1, 0}, {3, 3},  {0, 4}, {0, 0},  // ... and a class filter from the first device too
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i << ": class " << steps[i].cls);
        const size_t before = drv.calls.size();
        const int16_t lh = talmo::statics().lh;
        EXPECT_EQ(TALMOFindADevice(steps[i].cls), steps[i].expected);
        EXPECT_EQ(talmo::statics().lh, steps[i].expected);
        if (steps[i].cls == -1) {
            EXPECT_EQ(drv.calls.size(), before) << "-1 must not call the driver";
            continue;
        }
        ASSERT_EQ(drv.calls.size(), before + 1);
        const Regs& r = drv.calls.back();
        EXPECT_EQ(r.ax, DriverFunction);
        EXPECT_EQ(r.bx, SF_FIND);
        EXPECT_EQ(r.cx, uint16_t(lh));
        EXPECT_EQ(r.dx, uint16_t(steps[i].cls));
    }
}

TEST_F(TalmoFind, QueryPassesRegistersAndResults) {
    FakeDriver drv({{5, DEVCLASS_MIDI, 0}, {6, DEVCLASS_MIDI, 0, true}});
    EXPECT_EQ(TALMOQueryDevice(5, QC_HAS_VOLINFO, 0xABCD1234u), 0x12345678u);
    const Regs& r = drv.calls.back();
    EXPECT_EQ(r.ax, DriverFunction);
    EXPECT_EQ(r.bx, SF_QUERY);
    EXPECT_EQ(r.cx, 5);
    EXPECT_EQ(r.dx, QC_HAS_VOLINFO);
    EXPECT_EQ(r.si, 0xABCD);
    EXPECT_EQ(r.di, 0x1234);

    EXPECT_EQ(TALMOQueryDevice(6, QC_HAS_VOLINFO, 0), 0u) << "a failed status gives 0";
    EXPECT_EQ(TALMOQueryDevice(6, QC_GENERAL, 0x07000000), 0u);
    EXPECT_EQ(TALMOQueryDevice(5, QC_GENERAL, 0x07000000), FakeDriver::Record.toDword())
        << "the general query answers the record's address";
}

TEST_F(TalmoFind, GeneralQueryRemembersRatesOfWaveAndMidiDevicesOnce) {
    FakeDriver drv({
        {1, DEVCLASS_WAVE, 50},
        {2, DEVCLASS_MIDI, 100},
        {3, DEVCLASS_VOLUME, 70},  // a volume device wants no timer calls
        {4, DEVCLASS_MIDI, 0},     // nor a device whose rate is 0
        {5, 7, 40},                // nor an unknown class
        {6, DEVCLASS_WAVE, 60, true},
    });
    // The caller's buffer holds a record that would be remembered if it were read instead of
    // the record the driver answered with.
    const FarPtr buffer(layout::ProgramDataSegment, 0);
    GeneralDeviceClass decoy{};
    decoy.gdclassid = DEVCLASS_WAVE;
    decoy.u.gdwi.witimerticks = 77;
    for (int16_t h = 1; h <= 6; ++h) {
        store(buffer, decoy);
        TALMOQueryDevice(h, QC_GENERAL, buffer.toDword());
    }
    TALMOQueryDevice(3, QC_HAS_VOLINFO, 0);  // other codes remember nothing

    // Asked again with a new rate, the first rate stays.
    drv.devices[0].ticks = 80;
    drv.devices[3].ticks = 90;
    TALMOQueryDevice(1, QC_GENERAL, buffer.toDword());
    TALMOQueryDevice(4, QC_GENERAL, buffer.toDword());

    const auto got = pairs();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(talmo::statics().doreg[0].handle, 0) << "pair 0 is never used";
    EXPECT_EQ(talmo::statics().doreg[1].handle, 1);
    EXPECT_EQ(talmo::statics().doreg[1].ticks, 50);
    EXPECT_EQ(talmo::statics().doreg[2].handle, 2);
    EXPECT_EQ(talmo::statics().doreg[2].ticks, 100);
    EXPECT_EQ(talmo::statics().doreg[3].handle, 4)
        << "a device first seen at rate 0 is remembered when it has one";
    EXPECT_EQ(talmo::statics().doreg[3].ticks, 90);
}

TEST_F(TalmoFind, SixteenthDeviceIsNotRemembered) {
    std::vector<FakeDevice> list;
    for (int16_t h = 1; h <= 16; ++h) list.push_back({int16_t(h * 3), DEVCLASS_MIDI, int16_t(h)});
    FakeDriver drv(list);
    for (const auto& d : list) EXPECT_NE(TALMOQueryDevice(d.handle, QC_GENERAL, 0), 0u);
    for (int16_t h = 1; h <= 15; ++h) {
        EXPECT_EQ(talmo::statics().doreg[h].handle, h * 3);
        EXPECT_EQ(talmo::statics().doreg[h].ticks, h);
    }
    EXPECT_EQ(finddoreg(48), -1);
    EXPECT_EQ(talmo::statics().doreg[0].handle, 0);
}

uint32_t paragraphsTaken(int32_t bytes, FarPtr& block) {
    const uint32_t before = machine().dos().totalFree();
    block = AllocateBuffer(bytes);
    return before - machine().dos().totalFree();
}

TEST_F(TalmoFind, AllocateBufferParagraphCounts) {
    struct Case {
        int32_t bytes;
        uint32_t paragraphs;
    };
    const Case cases[] = {{0, 2}, {15, 2}, {16, 3}, {4096, 258}, {65535, 4097}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
        FarPtr block;
        EXPECT_EQ(paragraphsTaken(c.bytes, block), c.paragraphs);
        EXPECT_FALSE(block.isNull());
        EXPECT_EQ(block.off, 0);
        FreeBuffer(block + 5);  // the offset is ignored
        EXPECT_EQ(machine().dos().blocksInUse(), 0u);
    }
}

TEST_F(TalmoFind, AllocateBufferRefusesSizesBeyondSixteenBitCounts) {
    // Each of these would wrap to a small paragraph count that DOS could give.
    for (int32_t bytes : {1048544, 1048560, 2097152, -1, -16, INT32_MIN}) {
        SCOPED_TRACE(bytes);
        FarPtr block;
        EXPECT_EQ(paragraphsTaken(bytes, block), 0u);
        EXPECT_TRUE(block.isNull());
    }
}

TEST_F(TalmoFind, AllocateBufferOutOfMemory) {
    fresh(156);  // 64 KiB above the first 92
    const uint32_t largest = machine().dos().largestFree();
    ASSERT_GT(largest, 2u);
    const int32_t fits = int32_t(largest - 2) * 16 + 15;
    EXPECT_TRUE(AllocateBuffer(fits + 1).isNull()) << "one paragraph more than there is";
    const FarPtr all = AllocateBuffer(fits);
    ASSERT_FALSE(all.isNull());
    EXPECT_TRUE(AllocateBuffer(0).isNull());
    FreeBuffer(all);
    EXPECT_FALSE(AllocateBuffer(0).isNull());
}

}  // namespace
}  // namespace skq
