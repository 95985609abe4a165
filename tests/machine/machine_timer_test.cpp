// The timer: the 8253 model, its ports, interrupt delivery at poll points, the BIOS tick count
// and timed sources on the virtual clock.
#include <gtest/gtest.h>

#include "machine/machine.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

using test::virtualMachine;

// Follows the timer from its counter to the handler: divisor writes set the period, elapsed
// periods are owed until taken, and a poll point hands one to vector 08h if interrupts are enabled
// and the last one was acknowledged. Timed sources are served at poll points too. The helper below
// writes the control word, then the low and the high byte, the order the counter expects; the
// casts keep 16 bits, so 65536 would go out as 0. Tests on the machine begin with resetMachine,
// since they hook vectors and move its clock.
void program(Pit& pit, uint32_t divisor, uint64_t now) {
    pit.writeControl(0x36, now);
    pit.writeData(uint8_t(divisor), now);
    pit.writeData(uint8_t(divisor >> 8), now);
}

TEST(MachinePit, DivisorFromTheLowAndHighBytes) {
    struct Case {
        uint32_t written;
        uint32_t divisor;
    };
    for (const Case& c :
         {Case{0, 65536}, Case{1, 1}, Case{256, 256}, Case{11931, 11931}, Case{65535, 65535}}) {
        SCOPED_TRACE(c.written);
        Pit pit;
        program(pit, c.written, 0);
        EXPECT_EQ(pit.divisor(), c.divisor);
        EXPECT_EQ(pit.mode(), 3);
        // A period is owed from the count where it ends, not one earlier; a written 0 gives the
        // longest period, 65536.
        EXPECT_EQ(pit.owed(c.divisor - 1), 0u);
        EXPECT_EQ(pit.owed(c.divisor), 1u);
        EXPECT_EQ(pit.nextDue(0), c.divisor);
    }
    Pit pit;
    EXPECT_EQ(pit.divisor(), 65536u);  // the BIOS's rate at start
    pit.writeControl(0x36, 0);
    pit.writeData(0x34, 0);
    EXPECT_EQ(pit.divisor(), 65536u);  // nothing changes before the high byte
    pit.writeData(0x12, 0);
    EXPECT_EQ(pit.divisor(), 0x1234u);
}

TEST(MachinePit, OwedPeriodsAcrossTakingAndReprogramming) {
    Pit pit;
    program(pit, 1000, 0);
    EXPECT_EQ(pit.owed(10500), 10u);
    // Each take removes one period, so 10 become 7, while nextDue follows the clock: the period
    // running at 10500 ends at 11000 however many are still owed.
    for (int i = 0; i < 3; ++i) pit.take(10500);
    EXPECT_EQ(pit.owed(10500), 7u);
    EXPECT_EQ(pit.nextDue(10500), 11000u);

    // A new divisor starts a fresh period at the moment of its high byte; what was owed stays.
    program(pit, 300, 10500);
    EXPECT_EQ(pit.owed(10799), 7u);
    EXPECT_EQ(pit.owed(10800), 8u);
    EXPECT_EQ(pit.nextDue(10800), 11100u);
    for (int i = 0; i < 8; ++i) pit.take(10800);
    EXPECT_EQ(pit.owed(10800), 0u);
    pit.take(10800);  // nothing owed: nothing happens
    // Had the extra take been booked in advance, it would swallow this period and the answer would
    // be 0.
    EXPECT_EQ(pit.owed(11100), 1u);

    // Counting from a reference point: no rounding builds up over a long run.
    const uint64_t later = 10500 + 300ull * 5'000'000;
    // Of the eight periods taken at 10800, seven were carried over from the old divisor; only one
    // belongs to the 5,000,000 that the new divisor has run since 10500.
    EXPECT_EQ(pit.owed(later), 5'000'000u - 1);  // one of them taken above
}

TEST(MachineTimerPorts, WritesProgramTheTimerAndAreLogged) {
    Machine& m = resetMachine(virtualMachine());
    m.clearPortLog();
    m.out(PitControlPort, 0x36);
    m.out(PitChannel0Port, 0x9B);
    m.out(PitChannel0Port, 0x2E);
    EXPECT_EQ(m.pit().divisor(), 11931u);
    ASSERT_EQ(m.portLog().size(), 3u);
    EXPECT_EQ(m.portLog()[0].port, PitControlPort);
    EXPECT_EQ(m.portLog()[0].value, 0x36);
    EXPECT_EQ(m.portLog()[2].port, PitChannel0Port);
    EXPECT_EQ(m.portLog()[2].value, 0x2E);
    EXPECT_LT(m.portLog()[0].time_counts, m.portLog()[2].time_counts);  // each is a poll point
    EXPECT_EQ(m.in(0x61), 0xFF);  // a port that is not modelled
    m.out(0x61, 0x00);
    EXPECT_EQ(m.pit().divisor(), 11931u);
}

// A vector 08h handler that counts its calls; it gives the end of interrupt when told.
struct CountingHandler {
    Machine& m;
    int calls = 0;
    bool eoi = true;
    // Starts true so that a test expecting false also proves that the handler ran.
    bool ifDuringCall = true;
    // With nestTo at 0 the handler does not nest; at 3 the calls at depth 1 and 2 each bring on
    // another, and the third just returns.
    int depth = 0, maxDepth = 0, nestTo = 0;

    // The bound routine captures this, so the object must outlive any delivery through the vector.
    explicit CountingHandler(Machine& machine) : m(machine) {
        const FarPtr at = m.bind(layout::ProgramCodeSegment, "counting timer", [this](CallFrame&) {
            ++calls;
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            ifDuringCall = m.interruptsEnabled();
            // This must come before the sti below, because nothing is delivered while an interrupt
            // is unacknowledged. The write is itself a poll point, but interrupts are still
            // disabled here, so it delivers nothing.
            if (eoi) m.out(PicCommandPort, PicEndOfInterrupt);
            if (depth < nestTo) {
                m.advance(m.pit().divisor());  // a long client routine: the next period ends
                m.sti();                       // and it is delivered here, nested
            }
            --depth;
            return 0u;
        });
        m.setVector(0x08, at);
    }
};

TEST(MachineInterrupts, DeliveredOnePerPollPointOnlyWithInterruptsEnabled) {
    Machine& m = resetMachine(virtualMachine());
    CountingHandler h(m);
    m.cli();
    m.advance(10 * 65536);
    for (int i = 0; i < 5; ++i) m.poll();
    EXPECT_EQ(h.calls, 0);
    // Enabling interrupts is a poll point too and delivers one of the ten owed periods; nine of
    // the polls below deliver the rest.
    m.sti();
    EXPECT_EQ(h.calls, 1);
    EXPECT_FALSE(h.ifDuringCall);
    EXPECT_TRUE(m.interruptsEnabled());  // the flags came back with the return
    for (int i = 0; i < 20; ++i) m.poll();
    EXPECT_EQ(h.calls, 10);  // every owed period, none lost and none made up
    EXPECT_EQ(m.pit().owed(m.now()), 0u);
}

TEST(MachineInterrupts, NotWhileTheEndOfInterruptIsOwed) {
    Machine& m = resetMachine(virtualMachine());
    CountingHandler h(m);
    h.eoi = false;
    m.advance(3 * 65536);
    m.poll();
    EXPECT_EQ(h.calls, 1);
    EXPECT_TRUE(m.pic().inService());
    m.poll();
    m.poll();
    EXPECT_EQ(h.calls, 1);
    // Two of the three periods still wait. The write ends the service first and polls afterwards,
    // so the second call happens inside this line.
    m.out(PicCommandPort, PicEndOfInterrupt);  // a poll point after the write
    EXPECT_EQ(h.calls, 2);
}

TEST(MachineInterrupts, HandlerThatEnablesInterruptsNests) {
    Machine& m = resetMachine(virtualMachine());
    CountingHandler h(m);
    h.nestTo = 3;
    m.advance(65536);
    m.poll();
    EXPECT_EQ(h.calls, 3);
    EXPECT_EQ(h.maxDepth, 3);
    EXPECT_TRUE(m.interruptsEnabled());
}

TEST(MachineInterrupts, BiosTickCountRunsAt18Point2PerSecond) {
    Machine& m = resetMachine(virtualMachine());
    const FarPtr ticks(layout::BiosDataSegment, layout::BiosTickCountOffset);
    EXPECT_EQ(m.getVector(0x08), FarPtr(0xF000, 0xFEA5));
    while (m.seconds() < 100.0) m.idle();
    // 100 s * 1193180 / 65536 = 1820.6 ticks
    EXPECT_NEAR(double(m.memory().read32(ticks)), 1820.6, 1.0);
    EXPECT_FALSE(m.pic().inService());
}

TEST(MachineInterrupts, IdleJumpsToTheNextPeriod) {
    Machine& m = resetMachine(virtualMachine());
    CountingHandler h(m);
    m.idle();
    EXPECT_EQ(h.calls, 1);
    EXPECT_GE(m.now(), 65536u);
    EXPECT_LT(m.now(), 65536u + 100);
    m.cli();
    m.idle();  // with interrupts disabled the period passes undelivered
    EXPECT_EQ(h.calls, 1);
    EXPECT_GE(m.now(), 2 * 65536u);
}

class ScriptedSource : public TimedSource {
  public:
    ScriptedSource(Machine& m, std::vector<uint64_t> events) : m_(m), events_(std::move(events)) {}
    // Looks only at the first unserved event, so the list must be in ascending order; nullopt
    // means there is nothing to wake for.
    std::optional<uint64_t> nextEventCounts() const override {
        if (next_ >= events_.size()) return std::nullopt;
        return events_[next_];
    }
    // One call serves all that is due: at 2000 that is 1000 and 1001, while 30000 stays for a
    // later call.
    void service(uint64_t now) override {
        ++entered_;
        maxEntered_ = std::max(maxEntered_, entered_);
        ifDuringService_ = m_.interruptsEnabled();
        while (next_ < events_.size() && events_[next_] <= now) served.push_back(events_[next_++]);
        m_.sti();  // an attempt to re-enter
        m_.cli();
        --entered_;
    }
    std::vector<uint64_t> served;
    bool ifDuringService_ = true;
    int maxEntered_ = 0;

  private:
    Machine& m_;
    std::vector<uint64_t> events_;
    size_t next_ = 0;
    int entered_ = 0;
};

TEST(MachineTimedSources, IdleWakesForThemAndTheyRunLikeAnInterrupt) {
    Machine& m = resetMachine(virtualMachine());
    ScriptedSource s(m, {1000, 1001, 30000});
    // The machine gets a plain pointer to a local object, so the source must be removed before the
    // test ends.
    m.addTimedSource(&s);
    m.cli();
    m.advance(2000);
    m.poll();
    EXPECT_TRUE(s.served.empty());  // not while interrupts are disabled
    m.sti();
    EXPECT_EQ(s.served, (std::vector<uint64_t>{1000, 1001}));
    EXPECT_FALSE(s.ifDuringService_);
    EXPECT_EQ(s.maxEntered_, 1);
    m.idle();  // the source's event comes before the timer's period
    EXPECT_EQ(s.served.size(), 3u);
    EXPECT_GE(m.now(), 30000u);
    EXPECT_LT(m.now(), 65536u);
    m.removeTimedSource(&s);
}

TEST(MachineTimedSources, ServedBeforeATimerInterruptDueAtTheSamePollPoint) {
    Machine& m = resetMachine(virtualMachine());
    std::vector<std::string> order;
    m.setVector(0x08, m.bind(layout::ProgramCodeSegment, "timer", [&](CallFrame&) {
        order.push_back("timer");
        m.out(PicCommandPort, PicEndOfInterrupt);
        return 0u;
    }));
    struct Once : TimedSource {
        std::vector<std::string>& order;
        bool done = false;
        explicit Once(std::vector<std::string>& o) : order(o) {}
        std::optional<uint64_t> nextEventCounts() const override {
            // The event falls exactly on the end of the timer's first period, so both are due at
            // one poll. Once done, the source reports nothing more.
            return done ? std::nullopt : std::optional<uint64_t>(65536);
        }
        void service(uint64_t) override {
            order.push_back("source");
            done = true;
        }
    } source(order);
    m.addTimedSource(&source);
    m.advance(65536);
    m.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"source", "timer"}));
    m.removeTimedSource(&source);
}

TEST(MachineShutdownDeathTest, PutsBackATimerLeftHooked) {
    // The body runs in a child process, so exit ends only that, and the parent checks its exit
    // code and standard error. The expected line has the vector back at the BIOS address and 36 00
    // 00 as the last three port writes: a divisor of 0, that is 65536, in place of the 04A9h
    // programmed here. For this the timer must be put back before the shutdown hook runs.
    EXPECT_EXIT(
        {
            Machine& m = resetMachine(virtualMachine());
            m.setVector(0x08,
                        m.bind(layout::ProgramCodeSegment, "hook", [](CallFrame&) { return 0u; }));
            m.out(PitControlPort, 0x36);
            m.out(PitChannel0Port, 0xA9);
            m.out(PitChannel0Port, 0x04);
            m.addShutdownHook("report", [&m] {
                const auto& log = m.portLog();
                const auto v = m.getVector(0x08);
                std::fprintf(stderr, "%04X:%04X %02x %02x %02x %u\n", v.seg, v.off,
                             log[log.size() - 3].value, log[log.size() - 2].value, log.back().value,
                             m.pit().divisor());
            });
            m.exit(0);
        },
        testing::ExitedWithCode(0), "F000:FEA5 36 00 00 65536");
}

}  // namespace
}  // namespace skq
