// The timer multiplexer on the virtual clock: divisors, what reaches the timer ports, the slot
// table rules, and the calls the interrupt handler makes over time, nested activations included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "guest/talmo/talmo.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

using namespace talmo;

// The BIOS handler adds one here on each timer interrupt it gets, so the difference between two
// reads tells how often the previous handler was called, without binding a routine of our own in
// its place.
constexpr FarPtr BiosTicks{layout::BiosDataSegment, layout::BiosTickCountOffset};

uint32_t biosTicks() {
    return machine().memory().read32(BiosTicks);
}

// The divisors programmed into timer channel 0, as the port log shows them (0 read as 65536).
std::vector<uint32_t> programmedDivisors() {
    std::vector<uint32_t> out;
    const auto& log = machine().portLog();
    // One programming is three writes: the control byte 0x36, the low byte, the high byte. 11931
    // is 0x2E9B, so 0x9B comes before 0x2E. Writing the bound as i + 2 < size() keeps the two
    // look-ahead reads inside the log and stops at once on an empty one.
    for (size_t i = 0; i + 2 < log.size(); ++i) {
        if (log[i].port != PitControlPort) continue;
        EXPECT_EQ(log[i].value, 0x36);
        EXPECT_EQ(log[i + 1].port, PitChannel0Port);
        EXPECT_EQ(log[i + 2].port, PitChannel0Port);
        const uint32_t d = log[i + 1].value | (log[i + 2].value << 8);
        // The chip takes a count of 0 as 65536, which does not fit its 16 bits.
        out.push_back(d == 0 ? 65536 : d);
    }
    return out;
}

bool sameSlots(const TimerSlot (&a)[TimerSlots], const TimerSlot (&b)[TimerSlots]) {
    for (int i = 0; i < TimerSlots; ++i)
        if (a[i].handle != b[i].handle || a[i].callBack != b[i].callBack ||
            a[i].semaphore != b[i].semaphore || a[i].divisor != b[i].divisor ||
            a[i].divCount != b[i].divCount)
            return false;
    return true;
}

// Each test starts on a new virtual machine. A test that loops over cases calls fresh() again for
// each one, so that neither slots nor port writes of the case before are left over.
class TalmoTimer : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    void fresh() {
        resetMachine(skq::test::virtualMachine());
        // Read before any registration, so this is the handler that the first registration has to
        // save in slot 0.
        bios = machine().getVector(TimerVector);
    }
    // A client routine bound in the program's code segment.
    FarPtr client(std::function<void()> body) {
        // The number makes each bound name different. It is not reset by fresh(), so names differ
        // across the cases of one test too. The body is copied into the bound routine, but what it
        // captures by reference is not.
        return machine().bind(layout::ProgramCodeSegment, "client " + std::to_string(++bound),
                              [body](CallFrame&) {
                                  body();
                                  return 0u;
                              });
    }
    // Holds a reference to calls, so the variable must outlive every interrupt delivered while the
    // client is registered.
    FarPtr counter(int& calls) {
        return client([&calls] { ++calls; });
    }
    // Idle until pred holds; each idle delivers the next timer interrupt.
    void idleUntil(const std::function<bool()>& pred) {
        // The guard turns a condition that never comes true into a failure instead of an endless
        // loop. The ASSERT leaves only this helper: the calling test goes on with its next line.
        for (int guard = 0; !pred(); ++guard) {
            ASSERT_LT(guard, 100000) << "condition never reached";
            machine().idle();
        }
    }
    void runFor(double seconds) {
        // The clock counts timer input pulses, PitInputHz to the second. It moves on by whole
        // idles and can pass end, so callers measure the elapsed time themselves instead of
        // relying on the seconds asked for.
        const uint64_t end = machine().now() + uint64_t(seconds * PitInputHz);
        while (machine().now() < end) machine().idle();
    }

    FarPtr bios;
    int bound = 0;
};

// The divisor is 1193180 / rate, rounded down: 18 gives 66287 and 2000000 gives 0, while rate 0 is
// answered with 65536. What is programmed also depends on slot 0, which counts as a client of
// divisor 65536: 66287 - 65536 = 751 is a small difference, so the timer runs at 8192.
TEST_F(TalmoTimer, RatesToDivisorsAndWhatOneClientPrograms) {
    struct Case {
        int32_t rate;
        int32_t divisor;
        uint32_t programmed;
    };
    const Case cases[] = {
        {0, 65536, 65536},   {5, 238636, 65536},  // slower than the BIOS: 65536 stays
        {18, 66287, 8192},                        // 751 counts from the BIOS slot
        {100, 11931, 11931}, {120, 9943, 9943},
        {1193180, 1, 1},     {2000000, 0, 65536},  // divisor 0 does not set the rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " calls per second");
        fresh();
        int calls = 0;
        EXPECT_EQ(TALMORateToDivisor(c.rate), c.divisor);
        EXPECT_EQ(TALMORegisterTimer(9, counter(calls), TALMORateToDivisor(c.rate)), -1);
        // A list of exactly one divisor: the ports are written once per registration, even where
        // the rate stays at 65536.
        EXPECT_EQ(programmedDivisors(), std::vector<uint32_t>{c.programmed});
        EXPECT_EQ(uint32_t(statics().curtimerdiv), c.programmed);
        EXPECT_EQ(machine().pit().divisor(), c.programmed);
    }
}

// Besides each client's own divisor, the difference between two of them can set the timer, raised
// to 8192 when it is smaller, and it counts only if it is faster than the smallest divisor. For
// 5000 and 5100 the difference of 100 becomes 8192, which is slower than 5000, so 5000 stays.
TEST_F(TalmoTimer, CloseRatesShareTheTimer) {
    struct Case {
        std::vector<int32_t> divisors;
        uint32_t programmed;
    };
    const Case cases[] = {
        {{11931, 10847}, 8192},   // 1084 apart, below 8192
        {{30000, 20000}, 10000},  // 10000 apart: below the smallest divisor, at least 8192
        {{30000, 30000}, 30000},  // equal divisors are not close
        {{5000, 5100}, 5000},     // a client faster than 8192 counts keeps its own rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.divisors[0] << " and " << c.divisors[1]);
        fresh();
        int calls = 0;
        for (size_t i = 0; i < c.divisors.size(); ++i)
            TALMORegisterTimer(int16_t(20 + i), counter(calls), c.divisors[i]);
        // Each registration programs the timer, so the last entry is the one made with both
        // clients in the table.
        EXPECT_EQ(programmedDivisors().back(), c.programmed);
        EXPECT_EQ(uint32_t(statics().curtimerdiv), c.programmed);
    }
}

TEST_F(TalmoTimer, HookAndUnhookKeepTheFirstSavedVector) {
    int calls = 0;
    const FarPtr c = counter(calls);
    ASSERT_EQ(TALMORegisterTimer(300, c, 11931), -1);
    EXPECT_EQ(statics().timerhooked, -1);
    EXPECT_EQ(machine().getVector(TimerVector), ourintvectAddress());
    // Slot 0 belongs to the previous handler, under handle -1 and at the BIOS rate. That is why
    // the first client lands in slot 1.
    EXPECT_EQ(statics().timers[0].handle, -1);
    EXPECT_EQ(statics().timers[0].callBack, bios);
    EXPECT_EQ(statics().timers[0].divisor, 65536);

    const int slot = findhandleindex(300);
    ASSERT_EQ(slot, 1);
    machine().clearPortLog();
    // A null routine means removal. With the last client gone the interrupt is unhooked and the
    // BIOS rate restored.
    ASSERT_EQ(TALMORegisterTimer(300, {}, 0), -1);
    EXPECT_EQ(statics().timers[slot].handle, 0);
    EXPECT_EQ(statics().timers[slot].divisor, 0);
    EXPECT_TRUE(statics().timers[slot].callBack.isNull());
    EXPECT_EQ(statics().timerhooked, 0);
    EXPECT_EQ(machine().getVector(TimerVector), bios);
    // The control byte and two zero bytes, a count of 0 being 65536.
    ASSERT_EQ(machine().portLog().size(), 3u);
    EXPECT_EQ(machine().portLog()[1].value, 0);
    EXPECT_EQ(machine().portLog()[2].value, 0);
    EXPECT_EQ(machine().pit().divisor(), 65536u);
    EXPECT_TRUE(machine().interruptsEnabled());

    // Someone else hooks the interrupt meanwhile; the vector saved the first time stays.
    const FarPtr other = machine().bind(layout::ProgramCodeSegment, "other", [this](CallFrame&) {
        machine().interruptCall(bios);
        return 0u;
    });
    machine().setVector(TimerVector, other);
    ASSERT_EQ(TALMORegisterTimer(301, c, 11931), -1);
    // Hooking again does not read the vector anew: slot 0 still has bios although `other` was
    // installed just before. The removal below therefore puts back bios and not `other`.
    EXPECT_EQ(statics().timers[0].callBack, bios);
    ASSERT_EQ(TALMORegisterTimer(301, {}, 0), -1);
    EXPECT_EQ(machine().getVector(TimerVector), bios);
}

TEST_F(TalmoTimer, RefusedRegistrationsChangeNothing) {
    int calls = 0;
    const FarPtr c = counter(calls);
    // Fifteen clients and the previous handler's slot 0 fill the table. The handles 1 to 15 also
    // leave 16 and 99 unknown.
    for (int16_t h = 1; h <= 15; ++h) ASSERT_EQ(TALMORegisterTimer(h, c, 20000 + h), -1);
    struct Case {
        const char* name;
        int16_t han;
        bool withRoutine;
    };
    const Case cases[] = {
        {"handle 0", 0, true},
        {"handle 0 removed", 0, false},
        {"a sixteenth client", 16, true},
        {"removing an unknown handle", 99, false},
        {"handle -1, the previous handler's slot", -1, true},
        {"removing handle -1", -1, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TimerSlot before[TimerSlots];
        std::copy(std::begin(statics().timers), std::end(statics().timers), before);
        machine().clearPortLog();
        // Interrupts go off first so that a call which returns early can be told from one that
        // ends by enabling them: with handle 0 the flag must still be clear.
        machine().cli();
        // A divisor of 1000 is faster than all those registered, so accepting the call would show
        // up in the port log as well as in the slots.
        EXPECT_EQ(TALMORegisterTimer(k.han, k.withRoutine ? c : FarPtr{}, 1000), 0);
        EXPECT_TRUE(sameSlots(statics().timers, before));
        EXPECT_TRUE(machine().portLog().empty()) << "the timer must not be reprogrammed";
        if (k.han == 0) {
            EXPECT_FALSE(machine().interruptsEnabled()) << "handle 0 touches nothing";
        }
        machine().sti();
    }
}

// After two interrupts the slow client has gathered 23862 of its 35793 counts. Registering its
// handle again must replace routine and divisor in the same slot and drop those counts.
TEST_F(TalmoTimer, RegisteringAgainRestartsTheCount) {
    int fast = 0, slow = 0, other = 0;
    ASSERT_EQ(TALMORegisterTimer(1, counter(fast), 11931), -1);
    ASSERT_EQ(TALMORegisterTimer(2, counter(slow), 3 * 11931), -1);
    ASSERT_EQ(statics().curtimerdiv, 11931);
    idleUntil([&] { return fast == 2; });
    const int slot = findhandleindex(2);
    ASSERT_GT(slot, 0);
    EXPECT_EQ(statics().timers[slot].divCount, 2 * 11931);

    machine().clearPortLog();
    const FarPtr r = counter(other);
    // Off before the call, so that finding them on afterwards proves the registration enabled
    // them.
    machine().cli();
    ASSERT_EQ(TALMORegisterTimer(2, r, 20000), -1);
    EXPECT_TRUE(machine().interruptsEnabled()) << "registration always leaves interrupts enabled";
    EXPECT_EQ(findhandleindex(2), slot) << "the handle keeps its slot";
    EXPECT_EQ(statics().timers[slot].divCount, 0);
    EXPECT_EQ(statics().timers[slot].divisor, 20000);
    EXPECT_EQ(statics().timers[slot].callBack, r);
    EXPECT_EQ(programmedDivisors(), std::vector<uint32_t>{8192});  // 20000 - 11931 < 8192
}

// Slot 0 gathers 11931 counts an interrupt. Five make 59655, short of 65536; the sixth makes
// 71586, so the BIOS is called and 71586 - 65536 = 6050 stays for the next round. Keeping the
// remainder is what holds the clock of the day to its rate.
TEST_F(TalmoTimer, PreviousHandlerFirstCalledOnTheSixthInterrupt) {
    int calls = 0;
    bool enabledInClient = false, eoiBeforeClient = false;
    const FarPtr c = client([&] {
        ++calls;
        // Sampled inside the client, since both states may be different again once the handler has
        // returned.
        enabledInClient = machine().interruptsEnabled();
        eoiBeforeClient = !machine().pic().inService();
    });
    const uint32_t ticks = biosTicks();
    ASSERT_EQ(TALMORegisterTimer(7, c, 11931), -1);
    EXPECT_EQ(machine().pit().divisor(), 11931u);
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(testing::Message() << "interrupt " << n);
        idleUntil([&] { return calls == n; });
        EXPECT_EQ(biosTicks() - ticks, n < 6 ? 0u : 1u);
        EXPECT_EQ(statics().timers[0].divCount, n < 6 ? n * 11931 : 6050);
        EXPECT_TRUE(enabledInClient);
        EXPECT_TRUE(eoiBeforeClient);
    }
}

TEST_F(TalmoTimer, LongRunCallsMatchRates) {
    struct Case {
        std::vector<int32_t> divisors;
        uint32_t timer;
    };
    const Case cases[] = {
        {{238636}, 65536},  // 5 per second: called every 3.64 interrupts
        {{11931}, 11931},
        {{11931, 10847}, 8192},
        {{30000, 20000, 66287}, 8192},
    };
    constexpr double Seconds = 30;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.divisors.size() << " clients, first " << k.divisors[0]);
        fresh();
        // Sized once and not resized later, because the bound counters hold references to its
        // elements.
        std::vector<int> calls(k.divisors.size());
        for (size_t i = 0; i < calls.size(); ++i)
            TALMORegisterTimer(int16_t(i + 1), counter(calls[i]), k.divisors[i]);
        ASSERT_EQ(uint32_t(statics().curtimerdiv), k.timer);
        const uint64_t start = machine().now();
        const uint32_t ticks = biosTicks();
        runFor(Seconds);
        const uint64_t elapsed = machine().now() - start;
        // The expected number is whole periods elapsed. One call either way is allowed, as the run
        // can end between two interrupts.
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_NEAR(calls[i], double(elapsed / k.divisors[i]), 1.0) << "client " << i;
        EXPECT_NEAR(biosTicks() - ticks, double(elapsed / 65536), 1.0);
        EXPECT_NEAR(biosTicks() - ticks, Seconds * 18.2, 1.0);
    }
}

// A negative divisor (a negative rate) makes the programmed count negative too; the counts then
// run down and wrap as 32-bit registers do, on the way in and on the way out of a call.
TEST_F(TalmoTimer, CountsWrapAsThirtyTwoBitRegisters) {
    int calls = 0;
    ASSERT_EQ(TALMORegisterTimer(4, counter(calls), -5), -1);
    ASSERT_EQ(statics().curtimerdiv, -5);
    // The port takes only the low 16 bits: -5 is 0xFFFFFFFB, which leaves 0xFFFB, or 65531.
    EXPECT_EQ(machine().pit().divisor(), 65531u);
    const int slot = findhandleindex(4);
    // Without the wrap the count would only sink further below the divisor. Wrapped, it is far
    // above -5 and the client is due on the next interrupt.
    statics().timers[slot].divCount = INT32_MIN + 2;  // -5 more wraps to INT32_MAX - 2
    idleUntil([&] { return calls == 1; });
    EXPECT_EQ(statics().timers[slot].divCount, INT32_MIN + 2);  // INT32_MAX - 2 + 5, wrapped
}

// A client that runs for several timer periods and reaches poll points meanwhile: it is never
// entered twice, the nested activation serves the other client, and a third activation, from
// inside that client, only adds its period to statics().curtimerslop. No counts are lost.
TEST_F(TalmoTimer, NestedActivations) {
    int callsA = 0, callsB = 0, depthA = 0, maxDepthA = 0, depthB = 0, maxDepthB = 0;
    bool bDuringA = false, thirdChecked = false;

    const FarPtr a = client([&] {
        ++callsA;
        // Depth is raised on entry and lowered as the last step, so a second entry during the loop
        // below would be recorded as 2.
        maxDepthA = std::max(maxDepthA, ++depthA);
        EXPECT_TRUE(machine().interruptsEnabled());
        if (callsA == 1) {
            // Six periods of 10000 counts pass inside this one call, twice the client's own 30000.
            // Each poll lets a nested interrupt in, and B, due every second period, gets called
            // from there.
            for (int i = 0; i < 6; ++i) {
                machine().advance(uint64_t(statics().curtimerdiv));
                machine().poll();
            }
        }
        --depthA;
    });
    const FarPtr b = client([&] {
        ++callsB;
        maxDepthB = std::max(maxDepthB, ++depthB);
        if (depthA > 0) bDuringA = true;
        // Done once, and marked before the poll, so the check cannot start again from within
        // itself.
        if (depthA > 0 && !thirdChecked) {
            thirdChecked = true;
            // Two activations are open here: the one that called A and the nested one that called
            // B.
            EXPECT_EQ(statics().curnestedtimer, 2);
            TimerSlot before[TimerSlots];
            std::copy(std::begin(statics().timers), std::end(statics().timers), before);
            const int32_t slop = statics().curtimerslop;
            const uint32_t ticks = biosTicks();
            const int a0 = callsA, b0 = callsB;
            machine().advance(2 * uint64_t(statics().curtimerdiv));
            machine().poll();
            // The poll adds one period, 10000, although the clock was moved by two.
            EXPECT_EQ(statics().curtimerslop, slop + statics().curtimerdiv);
            EXPECT_TRUE(sameSlots(statics().timers, before))
                << "the third activation serves nobody";
            EXPECT_EQ(biosTicks(), ticks);
            EXPECT_EQ(callsA, a0);
            EXPECT_EQ(callsB, b0);
        }
        --depthB;
    });
    ASSERT_EQ(TALMORegisterTimer(1, a, 30000), -1);
    ASSERT_EQ(TALMORegisterTimer(2, b, 20000), -1);
    ASSERT_EQ(statics().curtimerdiv, 10000);
    const uint64_t start = machine().now();
    const uint32_t ticks = biosTicks();
    runFor(10);
    const uint64_t elapsed = machine().now() - start;

    EXPECT_EQ(maxDepthA, 1);
    EXPECT_EQ(maxDepthB, 1);
    EXPECT_TRUE(bDuringA);
    EXPECT_TRUE(thirdChecked);
    // Back at 0 once no activation is running. A count left above it would make later interrupts
    // look nested.
    EXPECT_EQ(statics().curnestedtimer, 0);
    // A missed its own due times while it was running, so a total within one call of the elapsed
    // periods shows that those counts were kept and served later.
    EXPECT_NEAR(callsA, double(elapsed / 30000), 1.0);
    EXPECT_NEAR(callsB, double(elapsed / 20000), 1.0);
    EXPECT_NEAR(biosTicks() - ticks, double(elapsed / 65536), 1.0);
}

}  // namespace
}  // namespace skq
