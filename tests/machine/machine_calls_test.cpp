// Far routines, far calls, interrupts through the vector table, statics and the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "machine/machine.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

using test::virtualMachine;

// Two callees look at the same calling convention from both sides: the first takes the raw words,
// the second reads typed values. A dword arrives as two words, high one first, and a far pointer
// as segment, then offset.
TEST(MachineFarCall, ArgumentsInDeclaredOrderDwordsHighWordFirst) {
    Machine& m = resetMachine(virtualMachine());
    std::vector<uint16_t> pushed;
    // The loop asks the frame how many words were pushed, so this routine needs no knowledge of
    // the argument types. It captures the local vector by reference and must not be called once
    // the test has returned.
    const FarPtr raw = m.bind(layout::ProgramCodeSegment, "raw", [&](CallFrame& f) {
        while (pushed.size() < f.wordsPushed()) pushed.push_back(f.word());
        return 0u;
    });
    m.farCall(raw, {Arg::word(uint16_t(1)), Arg::dword(0x11223344), Arg::far(FarPtr(0xC800, 0x10)),
                    Arg::word(int16_t(-2))});
    // The four arguments make 1 + 2 + 2 + 1 = 6 words; int16_t(-2) arrives as its bit pattern
    // 0xFFFE.
    EXPECT_EQ(pushed, (std::vector<uint16_t>{0x0001, 0x1122, 0x3344, 0xC800, 0x0010, 0xFFFE}));

    // The callee reads them back in the same order and answers in DX:AX.
    const FarPtr typed = m.bind(layout::DriverSegment, "typed", [](CallFrame& f) -> uint32_t {
        const uint16_t han = f.word();
        const uint32_t value = f.dword();
        const FarPtr p = f.far();
        const int16_t delta = f.sword();
        // The four reads above used up all six words, so one more must throw rather than return
        // something.
        EXPECT_THROW(f.word(), std::out_of_range);
        EXPECT_EQ(p, FarPtr(0x1700, 0x0004));
        // A wrong handle or delta turns the answer into 0, so the single comparison of the result
        // also covers those two: 0xABCDEFFE + 1 = 0xABCDEFFF.
        return han == 7 && delta == -300 ? value + 1 : 0;
    });
    EXPECT_EQ(typed.seg, layout::DriverSegment);
    EXPECT_EQ(m.farCall(typed, {Arg::word(uint16_t(7)), Arg::dword(0xABCDEFFE),
                                Arg::far(FarPtr(0x1700, 4)), Arg::word(int16_t(-300))}),
              0xABCDEFFFu);
}

TEST(MachineFarCall, BindingAddresses) {
    Machine& m = resetMachine(virtualMachine());
    auto none = [](CallFrame&) { return 0u; };
    // Offset 0 is taken before the first bind, so that bind has an occupied address to avoid.
    m.bindAt(FarPtr(layout::DriverSegment, 0x0000), "fixed", none);
    const FarPtr a = m.bind(layout::DriverSegment, "a", none);
    const FarPtr b = m.bind(layout::DriverSegment, "b", none);
    EXPECT_NE(a, FarPtr(layout::DriverSegment, 0x0000));  // a chosen address is not handed out
    EXPECT_NE(a, b);
    EXPECT_TRUE(m.isBound(a));
    m.unbind(a);
    EXPECT_FALSE(m.isBound(a));
    EXPECT_TRUE(m.isBound(b));
}

TEST(MachineFarCallDeathTest, UnboundAddressEndsTheProcessNamingIt) {
    // The statement runs in a child process, which is why the machine is set up inside the block;
    // the pattern is matched against what the child writes to stderr.
    EXPECT_EXIT(
        {
            Machine& m = resetMachine(virtualMachine());
            m.farCall(FarPtr(0x0600, 0x1234), {Arg::word(uint16_t(1))});
        },
        testing::ExitedWithCode(255), "0600:1234");
    EXPECT_EXIT(
        {
            Machine& m = resetMachine(virtualMachine());
            Regs r;
            m.int86(0x10, r);  // nothing at vector 10h
        },
        testing::ExitedWithCode(255), "0000:0000");
}

TEST(MachineInterruptCall, RegistersAndTheInterruptFlag) {
    Machine& m = resetMachine(virtualMachine());
    // Starts as true, so the check below also fails when the handler never runs.
    bool ifInside = true;
    m.setVector(0x10, m.bind(layout::DriverSegment, "int10", [&](CallFrame& f) {
        ifInside = m.interruptsEnabled();
        f.regs.ax = f.regs.ax == 0x4F13 ? 0x004F : 0x0000;
        f.regs.cx = uint16_t(f.regs.bx + 1);
        return 0u;
    }));
    Regs r;
    r.ax = 0x4F13;
    r.bx = 1;
    // The handler's changes come back through r: bx = 1 gives cx = 2, and ax goes in as 0x4F13 and
    // returns as 0x004F.
    m.int86(0x10, r);
    EXPECT_EQ(r.ax, 0x004F);
    EXPECT_EQ(r.cx, 2);
    EXPECT_FALSE(ifInside);
    EXPECT_TRUE(m.interruptsEnabled());

    // With interrupts already off, a call that simply switched them on at its end would be caught
    // here.
    m.cli();
    m.interruptCall(m.getVector(0x10));
    EXPECT_FALSE(m.interruptsEnabled());  // the flags as they were, not set
    EXPECT_EQ(m.flags() & 0x0200, 0);
    // Bit 9 (0x0200) is the interrupt flag; bit 1 is always set in the x86 flags register.
    m.restoreFlags(0x0202);
    EXPECT_TRUE(m.interruptsEnabled());
}

TEST(MachineStatics, WordAlignedZeroedInTheProgramDataSegment) {
    Machine& m = resetMachine(virtualMachine());
    // An odd size, so that the next block is aligned only if its offset is rounded up.
    const FarPtr a = m.allocStatic(3);
    // Exactly the three bytes owned are filled; if the next block overlapped them, it would not
    // read as zero.
    m.memory().fill(a, 3, 0xEE);
    const FarPtr b = m.allocStatic(4);
    EXPECT_EQ(a.seg, layout::ProgramDataSegment);
    EXPECT_EQ(b.seg, layout::ProgramDataSegment);
    EXPECT_EQ(b.off % 2, 0);
    EXPECT_GE(b.off, a.off + 3);
    EXPECT_EQ(m.memory().read32(b), 0u);
    // 0x10000 bytes are a whole 64 KB segment, which cannot fit behind the blocks already
    // allotted.
    EXPECT_EXIT(m.allocStatic(0x10000), testing::ExitedWithCode(255), "program data segment");
}

// The DOS environment holds the configured PATH alone (the host's PATH with ';' unless
// SKQ_DOS_PATH names one: MachineSettings); DOS names are case-insensitive.
TEST(MachineEnvironment, DosPathAsConfigured) {
    MachineConfig c = virtualMachine();
    c.dos_path = "C:\\LIB;D:\\";
    Machine& m = resetMachine(c);
    EXPECT_EQ(m.dosVariable("PATH"), std::optional<std::string>("C:\\LIB;D:\\"));
    EXPECT_EQ(m.dosVariable("Path"), std::optional<std::string>("C:\\LIB;D:\\"));
    EXPECT_EQ(m.dosVariable("HOME"), std::nullopt);
    EXPECT_EQ(m.dosVariable("SKQ_SURELY_NOT_SET_ANYWHERE"), std::nullopt);
    EXPECT_EQ(resetMachine(virtualMachine()).dosVariable("PATH"), std::nullopt);
}

}  // namespace
}  // namespace skq

namespace skq {
namespace {

// Routines, statics and state kept per machine: the same on every use within one machine, made
// afresh in the next.
TEST(MachineLocals, MadeOnceAndGoneWithTheMachine) {
    Machine& m = resetMachine(test::virtualMachine());
    int calls = 0;
    const FarPtr r = m.bindOnce("Routine", layout::ProgramCodeSegment, [&](CallFrame&) {
        ++calls;
        return 7u;
    });
    // The second routine would return 0; the 7 from the call below shows that the first binding
    // was kept.
    EXPECT_EQ(m.bindOnce("Routine", layout::ProgramCodeSegment, [](CallFrame&) { return 0u; }), r);
    EXPECT_EQ(m.farCall(r, {}), 7u);
    EXPECT_EQ(calls, 1);
    const FarPtr s = m.staticOnce("table", 16);
    EXPECT_EQ(m.staticOnce("table", 16), s);
    EXPECT_NE(m.staticOnce("other", 16), s);
    m.local<int>("count") = 3;
    EXPECT_EQ(m.local<int>("count"), 3);
    EXPECT_EQ(m.local<long>("count"), 0);  // the type is part of the key

    Machine& next = resetMachine(test::virtualMachine());
    EXPECT_EQ(next.local<int>("count"), 0);
    // A separate counter and a different result, 9 instead of 7, tell the new routine from the one
    // bound under the same name before the reset.
    int fresh = 0;
    const FarPtr r2 = next.bindOnce("Routine", layout::ProgramCodeSegment, [&](CallFrame&) {
        ++fresh;
        return 9u;
    });
    EXPECT_EQ(next.farCall(r2, {}), 9u);
    EXPECT_EQ(fresh, 1);
}

}  // namespace
}  // namespace skq
