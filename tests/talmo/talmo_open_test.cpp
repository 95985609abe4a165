// Opening and closing devices against a small fake driver on INT 10h: the block address check,
// the timer-tick registration chosen by the table's tag and the remembered rate, and the order of
// the close.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "guest/talmo/talmo.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

using talmo::findhandleindex;

// One device the fake driver knows. It is found by handle, so handles within one list must be
// distinct, or the first match answers for both.
struct FakeDevice {
    int16_t handle;
    int16_t classid;
    int16_t ticks;
    std::string tag;  // of the services table built at open
    // Makes the driver leave SI and CX at zero on open, which the library hands on as a null
    // pointer.
    bool failOpen = false;
};

// What the driver saw when asked to close.
struct CloseCall {
    int16_t handle;
    int timerSlot;  // the device's timer slot at that moment, -1 for none
};

// Answers the general query, open and close. Open fills both tick entries of the table, so the
// registered routine shows which one the library took.
class FakeDriver {
  public:
    static constexpr FarPtr Entry{layout::DriverSegment, 0};
    static constexpr FarPtr Record{layout::DriverSegment, 0x100};

    // The bindings go into the machine current at this moment and capture this, so the driver must
    // be made after fresh() and must outlive every call into the machine.
    explicit FakeDriver(std::vector<FakeDevice> list) : devices(std::move(list)) {
        machine().bindAt(Entry, "fake driver", [this](CallFrame& f) { return serve(f.regs); });
        machine().setVector(DriverInterrupt, Entry);
        for (const auto& d : devices) {
            // The handle is captured by value because d refers to a vector element and is gone
            // when the tick arrives.
            machine().bindAt(waveTick(d.handle), "wave tick", [this, h = d.handle](CallFrame&) {
                ++ticks[h];
                return 0u;
            });
            machine().bindAt(midiTick(d.handle), "midi tick", [this, h = d.handle](CallFrame&) {
                ++ticks[h];
                return 0u;
            });
        }
    }
    // Wave and MIDI ticks sit in separate ranges, so an address alone tells the kind: handle 11
    // has its wave tick at offset 0x1016 and its MIDI tick at 0x2016.
    static FarPtr waveTick(int16_t h) { return {layout::DriverSegment, uint16_t(0x1000 + 2 * h)}; }
    static FarPtr midiTick(int16_t h) { return {layout::DriverSegment, uint16_t(0x2000 + 2 * h)}; }

    std::vector<FakeDevice> devices;
    std::vector<Regs> calls;
    std::vector<CloseCall> closes;
    std::map<int16_t, int> ticks;

  private:
    const FakeDevice* find(uint16_t h) const {
        for (const auto& d : devices)
            if (d.handle == int16_t(h)) return &d;
        return nullptr;
    }
    uint32_t serve(Regs& r) {
        // Recorded before any register is changed, so the tests see the request as the library
        // made it and not the answer.
        calls.push_back(r);
        const FakeDevice* d = find(r.cx);
        switch (r.bx) {
            case SF_QUERY: {
                // Zero in AX is the answer for an unknown handle or any query other than the
                // general one; it is replaced only after the record has been stored.
                r.ax = 0;
                if (!d || r.dx != QC_GENERAL) break;
                GeneralDeviceClass rec{};
                rec.gdclassid = d->classid;
                rec.u.gdwi.witimerticks = d->ticks;
                if (d->classid == DEVCLASS_MIDI) rec.u.gdmi.mitimerticks = d->ticks;
                store(Record, rec);
                r.ax = DriverSuccess;
                r.si = Record.seg;
                r.di = Record.off;
                break;
            }
            case SF_OPEN: {
                // SI carries just the segment of the table. The offset is taken as 0, which is why
                // a block that starts elsewhere in its segment cannot be passed on.
                const FarPtr table(r.si, 0);
                // Cleared before the checks, so a refused open leaves SI and CX both zero.
                r.si = r.cx = 0;
                if (!d || d->failOpen) break;
                MIDIServices ms{};
                // Exactly four bytes are copied without a terminator, so a tag must have at least
                // four characters.
                std::memcpy(ms.msname, d->tag.data(), 4);
                ms.msTimerTick = midiTick(d->handle);
                store(table, ms);
                // Written after the whole MIDI table, since storing that table later would
                // overwrite this entry wherever the two layouts overlap.
                machine().memory().writeFar(table + offsetof(WaveServices, wsTimerTick),
                                            waveTick(d->handle));
                r.si = table.seg;
                r.cx = table.off;
                break;
            }
            case SF_CLOSE:
                // The slot is looked up while the driver is still inside the close call; asking
                // after the return could not show which came first.
                closes.push_back({int16_t(r.cx), findhandleindex(int16_t(r.cx))});
                break;
        }
        return 0;
    }
};

class TalmoOpen : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    void fresh() {
        resetMachine(skq::test::virtualMachine());
        // Read before anything has registered a timer, so later comparisons can tell whether the
        // vector was put back.
        bios = machine().getVector(talmo::TimerVector);
        block = AllocateBuffer(4096);
        ASSERT_FALSE(block.isNull());
    }
    size_t opens(const FakeDriver& drv) const {
        size_t n = 0;
        for (const auto& r : drv.calls) n += r.bx == SF_OPEN;
        return n;
    }
    FarPtr bios;
    FarPtr block;
};

TEST_F(TalmoOpen, TagAndRateChooseTheTimerTickEntry) {
    struct Case {
        std::string tag;
        int16_t classid;
        int16_t ticks;
        bool queried;
        bool registered;
        bool wave = false;
        int32_t divisor = 0;
    };
    // The divisors are the PC timer's 1193182 Hz divided by the rate and rounded down: 11931 for
    // 100 ticks and 9943 for 120. The tag is compared with case, so one wrong letter is enough to
    // register nothing.
    const Case cases[] = {
        {"MIDS", DEVCLASS_MIDI, 100, true, true, false, 11931},
        {"WAVS", DEVCLASS_WAVE, 120, true, true, true, 9943},
        {"mids", DEVCLASS_MIDI, 100, true, false},
        {"MIDs", DEVCLASS_MIDI, 100, true, false},
        {"wAVS", DEVCLASS_WAVE, 100, true, false},
        {"MIDS", DEVCLASS_MIDI, 0, true, false},     // no rate remembered
        {"MIDS", DEVCLASS_MIDI, 100, false, false},  // opened without the general query
    };
    int16_t han = 10;
    for (const auto& c : cases) {
        // Every case gets its own handle, 11 to 17, so a rate noted for one case cannot answer for
        // another. The last case depends on this, because it must find no rate.
        ++han;
        fresh();
        SCOPED_TRACE(testing::Message()
                     << c.tag << " at " << c.ticks << (c.queried ? "" : " unqueried"));
        FakeDriver drv({{han, c.classid, c.ticks, c.tag}});
        if (c.queried) {
            ASSERT_NE(TALMOQueryDevice(han, QC_GENERAL, 0), 0u);
        }
        // The open succeeds in every case, including those that register no timer; a missing
        // registration is not reported to the caller.
        EXPECT_EQ(TALMOOpenADevice(han, 3, block), block);
        const Regs& r = drv.calls.back();
        EXPECT_EQ(r.ax, DriverFunction);
        EXPECT_EQ(r.bx, SF_OPEN);
        EXPECT_EQ(r.cx, uint16_t(han));
        EXPECT_EQ(r.dx, 3) << "the API set goes to the driver unchanged";
        EXPECT_EQ(r.si, block.seg);

        const int slot = findhandleindex(han);
        EXPECT_EQ(slot >= 0, c.registered);
        EXPECT_EQ(talmo::statics().timerhooked, c.registered ? -1 : 0);
        // The remaining checks index the timer table, which is not possible with a slot of -1.
        if (slot < 0) continue;
        EXPECT_EQ(talmo::statics().timers[slot].callBack,
                  c.wave ? FakeDriver::waveTick(han) : FakeDriver::midiTick(han));
        EXPECT_EQ(talmo::statics().timers[slot].divisor, c.divisor);
        EXPECT_EQ(talmo::statics().curtimerdiv, c.divisor);
        // The timer now really calls the device's entry.
        for (int i = 0; i < 3; ++i) machine().idle();
        EXPECT_EQ(drv.ticks[han], 3);
        TALMOCloseDevice(han);
    }
}

TEST_F(TalmoOpen, RefusedOpensRegisterNothing) {
    FakeDriver drv({{3, DEVCLASS_MIDI, 100, "MIDS", true}, {4, DEVCLASS_MIDI, 100, "MIDS"}});
    // Both devices have a rate and a valid tag, so the missing registrations below can come from
    // the refusals alone.
    ASSERT_NE(TALMOQueryDevice(3, QC_GENERAL, 0), 0u);
    ASSERT_NE(TALMOQueryDevice(4, QC_GENERAL, 0), 0u);

    EXPECT_TRUE(TALMOOpenADevice(4, 0, block + 16).isNull()) << "the block must start at offset 0";
    EXPECT_EQ(opens(drv), 0u) << "the driver is not asked";

    EXPECT_TRUE(TALMOOpenADevice(3, 0, block).isNull()) << "the driver's refusal";
    EXPECT_EQ(opens(drv), 1u);
    EXPECT_EQ(findhandleindex(3), -1);
    EXPECT_EQ(talmo::statics().timerhooked, 0);
    // An empty port log means the timer chip was not reprogrammed on the way to either refusal.
    EXPECT_TRUE(machine().portLog().empty());
}

TEST_F(TalmoOpen, SixteenthDeviceGetsNoTimer) {
    std::vector<FakeDevice> list;
    for (int16_t h = 1; h <= 16; ++h) list.push_back({h, DEVCLASS_MIDI, 100, "MIDS"});
    FakeDriver drv(list);
    // Handle 16 is queried last, after fifteen other devices have had their rates noted.
    for (int16_t h = 1; h <= 16; ++h) ASSERT_NE(TALMOQueryDevice(h, QC_GENERAL, 0), 0u);
    const FarPtr other = AllocateBuffer(4096);
    // Opened first, while no device holds a timer slot. The missing timer therefore cannot come
    // from a full timer table; it goes back to the sixteen queries, and the open itself still
    // succeeds.
    EXPECT_EQ(TALMOOpenADevice(16, 0, block), block);
    EXPECT_EQ(findhandleindex(16), -1);
    EXPECT_EQ(TALMOOpenADevice(15, 0, other), other);
    // Device slots are expected above 0, so a lookup that yields 0 would fail here as well as one
    // that yields -1.
    EXPECT_GT(findhandleindex(15), 0);
}

TEST_F(TalmoOpen, CloseRemovesTheTimerBeforeTheDriverCloses) {
    FakeDriver drv({{5, DEVCLASS_MIDI, 100, "MIDS"}, {6, DEVCLASS_MIDI, 50, "MIDS"}});
    ASSERT_NE(TALMOQueryDevice(5, QC_GENERAL, 0), 0u);
    ASSERT_EQ(TALMOOpenADevice(5, 0, block), block);
    ASSERT_GT(findhandleindex(5), 0);

    TALMOCloseDevice(5);
    ASSERT_EQ(drv.closes.size(), 1u);
    EXPECT_EQ(drv.closes[0].handle, 5);
    EXPECT_EQ(drv.closes[0].timerSlot, -1) << "the slot is gone when the driver closes";
    EXPECT_EQ(drv.calls.back().ax, DriverFunction);
    EXPECT_EQ(talmo::statics().timerhooked, 0);
    // With the last device timer gone, the interrupt vector is back at the value read before the
    // first open.
    EXPECT_EQ(machine().getVector(talmo::TimerVector), bios);

    // The remembered rate outlives the close: a new open registers again at the first rate.
    drv.devices[0].ticks = 10;
    // This query reports 10 ticks, which would give a divisor of 119318. The 11931 expected below
    // shows that the 100 from the first query is kept.
    ASSERT_NE(TALMOQueryDevice(5, QC_GENERAL, 0), 0u);
    ASSERT_EQ(TALMOOpenADevice(5, 0, block), block);
    ASSERT_GT(findhandleindex(5), 0);
    EXPECT_EQ(talmo::statics().timers[findhandleindex(5)].divisor, 11931);
    TALMOCloseDevice(5);

    // A device never opened: nothing to remove, nothing reprogrammed, and still the driver's close.
    machine().clearPortLog();
    TALMOCloseDevice(6);
    // Two closes of device 5 and this one of device 6.
    ASSERT_EQ(drv.closes.size(), 3u);
    EXPECT_EQ(drv.closes[2].handle, 6);
    EXPECT_TRUE(machine().portLog().empty());
    EXPECT_EQ(machine().getVector(talmo::TimerVector), bios);
}

}  // namespace
}  // namespace skq
