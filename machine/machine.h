// The PC that the kit runs on: memory, DOS services, the interrupt flag, the timer and
// interrupt controller ports, far routines, the clock, the console, the keyboard and exit.
//
// One host thread runs the machine. A timer interrupt is delivered only at a poll point (port
// access, key test and read, far call, console output, enabling interrupts, idle), at most one
// per poll point, and only while interrupts are enabled and no end of interrupt is owed.
// At one poll point the timed sources that are due are served first, then the timer interrupt.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "machine/cpu.h"
#include "machine/dos_files.h"
#include "machine/dos_memory.h"
#include "machine/far_ptr.h"
#include "machine/far_routines.h"
#include "machine/host_side.h"
#include "machine/io_ports.h"
#include "machine/keyboard.h"
#include "machine/memory.h"
#include "machine/pic.h"
#include "machine/pit.h"
#include "machine/timed_sources.h"

namespace skq {

enum class ClockKind { Real, Virtual };

// Real clock: how far machine time may run ahead of the host by default (20 ms), while every open
// device takes its messages with their machine times and delivers them at their host times.
constexpr uint64_t DefaultRunAheadCounts = uint64_t(PitInputHz) / 50;
// The most it may be set to (250 ms): a key still takes effect within it.
constexpr uint64_t MaxRunAheadCounts = uint64_t(PitInputHz) / 4;

struct MachineConfig {
    ClockKind clock = ClockKind::Real;
    uint32_t dos_memory_kib = 640;                 // conventional memory from address 0
    std::string screen_file;                       // where the screen is written at exit
    std::vector<ScriptedKey> keys;                 // scripted keys
    std::filesystem::path drive_c;                 // the host folder of drive C:
    std::map<char, std::filesystem::path> drives;  // the other drives' folders, by capital letter
    std::optional<std::string> dos_path;           // the DOS PATH
    bool use_terminal = true;  // paint the screen and read keys when stdio is a terminal
    // Real clock: how far machine time may run ahead of the host while the devices allow it.
    uint64_t run_ahead_counts = DefaultRunAheadCounts;
};

// How a run that its runner ends itself ends: thrown by the runner's exit handler once the
// shutdown is done. Not a std::exception, so that no boundary that turns host exceptions into a
// fatal error stops it.
struct MachineExit {
    int code;  // 0 to 255, as the process would have ended
};

// Machine time that each poll point costs, in timer input counts (on both clocks).
constexpr uint64_t VirtualPollCostCounts = 2;
// Real clock: how far machine time may fall behind the host (250 ms). A machine further behind
// (the host suspended, the process stopped) is not hurried through what it missed: it goes on
// from where it was, as if it had been paused.
constexpr uint64_t MaxLagCounts = uint64_t(PitInputHz) / 4;
// Real clock: the wake-up granularity (1 ms). Timer interrupts due within it of the one an idle
// sleep waits for are taken on the same wake-up, one after the other, when nothing else is due
// sooner: a timer faster than 1000 Hz does not wake the host for every period. It bounds how late
// those interrupts come, so it stays below the lateness a listener may hear of a note.
constexpr uint64_t WakeGranularityCounts = uint64_t(PitInputHz) / 1000;
// Real clock, running ahead: an idle sleep ends this share of the lead before the next event is
// due (a quarter: 5 ms of the default lead), so that a busy host that runs the machine thread
// late by up to that still hands every event over ahead of its time; the machine then runs on
// to the lead's bound without sleeping, so one wake-up serves the events of the rest of a lead.
constexpr uint64_t RunAheadWakeShare = 4;

class Machine {
  public:
    // host: the host's clock (on the real clock), the console and the process; a missing one is
    // a programming error (std::invalid_argument).
    Machine(MachineConfig config, MachineHost host);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig& config() const { return config_; }
    // Different for every machine the process makes, so state tied to one machine (routines
    // bound in it, statics placed in it) can tell when it has been replaced.
    uint64_t serial() const { return serial_; }
    Memory& memory() { return memory_; }
    DosArena& dos() { return arena_; }
    DosFiles& files() { return files_; }

    // Far routines. bind() gives the routine the next free address in segment; bindAt() a
    // chosen one. A far call to an address with no routine ends the process with a message.
    FarPtr bind(uint16_t segment, std::string name, FarRoutine routine);
    void bindAt(FarPtr address, std::string name, FarRoutine routine);
    void unbind(FarPtr address);
    bool isBound(FarPtr address) const;
    // Far call (a poll point before the call). Returns DX:AX.
    uint32_t farCall(FarPtr target, std::initializer_list<Arg> args);
    // Call a handler as an interrupt: flags pushed, interrupts disabled while it runs, the flags
    // restored by its return.
    void interruptCall(FarPtr handler);
    // Software interrupt through the vector table (INT n) with registers in and out.
    void int86(uint8_t vector, Regs& regs);

    // DOS get and set interrupt vector (INT 21h 35h / 25h).
    FarPtr getVector(uint8_t vector) const;
    void setVector(uint8_t vector, FarPtr handler);

    // The interrupt flag. sti() is a poll point. Flags words carry IF in bit 9.
    void cli() { if_ = false; }
    void sti();
    bool interruptsEnabled() const { return if_; }
    uint16_t flags() const { return if_ ? FlagAlwaysSet | FlagIF : FlagAlwaysSet; }
    void restoreFlags(uint16_t flags);

    // I/O ports 20h, 40h and 43h (others read FFh and ignore writes). Both are poll points.
    void out(uint16_t port, uint8_t value);
    uint8_t in(uint16_t port);
    // The latest port writes (a few thousand at least), and the count of every write made.
    const std::vector<PortWrite>& portLog() const { return ports_.log(); }
    void clearPortLog() { ports_.clearLog(); }
    uint64_t portWrites() const { return ports_.writes(); }
    const Pit& pit() const { return ports_.pit(); }
    const Pic& pic() const { return ports_.pic(); }

    // Machine time in timer input counts since start, and in seconds. It moves the same way on
    // both clocks: each poll point costs VirtualPollCostCounts and idle() moves it on to the next
    // due event, so the machine sees the same events in the same order on either clock. The real
    // clock only makes idle() wait until the host has reached that event too.
    uint64_t now() const;
    double seconds() const { return double(now()) / PitInputHz; }
    // The time a host device sees, in timer input counts since the machine started: the host's
    // monotonic clock on the real clock, machine time on the virtual clock.
    uint64_t hostNow() const;
    double hostSeconds() const { return double(hostNow()) / PitInputHz; }
    // The host time (as hostNow() counts it) that machine time counts stands for: where a device
    // that the machine hands a message ahead of the host is to deliver it. It moves only
    // forward, when the machine forgives a lag (a long stall, a new timer rate).
    uint64_t hostAt(uint64_t counts) const;
    // Real clock: whether machine time may run ahead of the host by the configured lead, which
    // the driver allows while its open devices take their messages with machine times.
    void allowRunAhead(bool allowed);
    // How far machine time may now run ahead of the host (0: it never does).
    uint64_t leadCounts() const;
    // How far machine time is behind the host (on the virtual clock, the host time it stands for),
    // at most MaxLagCounts at the end of an idle().
    uint64_t lagCounts() const;
    // Virtual clock only: let machine time pass (a routine that takes a while); no poll.
    void advance(uint64_t counts);

    void poll();
    // "Release time slice": machine time moves on to the next due event (the next timer
    // interrupt, scripted key or timed source event). On the real clock the host sleeps until it
    // has reached that time too, waking early for a typed key, a source's input or a signal
    // (machine time then moves only as far as the host time of the wake). A machine that is
    // behind the host does not wait: it catches up one event per idle(), so every timer
    // interrupt reaches the program on a pass of its own. With a lead (allowRunAhead) it does not
    // wait for an event within the lead of the host either, and a sleep ends a share of the lead
    // (RunAheadWakeShare) before the event. Then poll.
    void idle();

    void addTimedSource(TimedSource* source);
    void removeTimedSource(TimedSource* source);

    // Console output (a poll point): formatted text to standard output.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args);
    void putText(const std::string& text);

    // DOS console key test and read (poll points). readKey waits, idling, for a key.
    bool keyReady();
    uint8_t readKey();
    // A program that waits for a key calls this while none is ready: when no key can come any
    // more (no terminal to type on, the key script used up) the run ends with one line, instead
    // of waiting for ever.
    void expectKey();

    // Program statics that the driver reaches live in the program's data segment.
    FarPtr allocStatic(uint32_t bytes);

    // What belongs to this machine alone, made on first use and found again by its key: a far
    // routine bound once, a static placed once, host-side state of the library or a program.
    // A new machine starts without any of them, so nothing of an earlier machine is reused.
    FarPtr bindOnce(const std::string& name, uint16_t segment, FarRoutine routine);
    FarPtr staticOnce(const std::string& name, uint32_t bytes);
    template <class T>
    T& local(const std::string& key) {
        // The last answer for T, kept while the machine and the key are the same: a program's
        // state is asked for in every routine, and is found again without a search.
        static struct {
            uint64_t serial = 0;
            std::string key;
            T* value = nullptr;
        } last;
        if (last.serial == serial_ && last.key == key) return *last.value;
        auto& slot = locals_[{key, std::type_index(typeid(T))}];
        if (!slot) slot = std::make_shared<T>();
        last.serial = serial_;
        last.key = key;
        last.value = static_cast<T*>(slot.get());
        return *last.value;
    }

    // The DOS environment: PATH (the configured DOS PATH), and no other variable.
    std::optional<std::string> dosVariable(const std::string& name) const;

    // Ctrl-C is ignored from this call on (the programs' interrupt-signal switch).
    void ignoreInterruptSignal();

    // Shutdown work, run once in reverse order of registration at exit, on a fatal error and on
    // a termination signal (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM; the driver
    // finishes its outputs, the terminal is restored, the timer vector and rate are put back when a
    // program left them hooked, the screen file is written).
    void addShutdownHook(std::string name, std::function<void()> hook);
    // What an exit code becomes once the shutdown is done, for the one who runs programs on the
    // machine (a device output that failed turns a good end into a bad one). Unset: it stands.
    void setExitPolicy(std::function<int(int code)> policy) { exitPolicy_ = std::move(policy); }
    // What ends a run instead of the process, for a runner that runs programs in process (it
    // throws MachineExit); the process ends when it returns. Unset: the process ends.
    void setExitHandler(std::function<void(int code)> handler) {
        exitHandler_ = std::move(handler);
    }
    // Run the shutdown and end the process (or the run, through the exit handler); -1 ends as 255.
    // Text that standard output could not take turns a good end (0) into 1.
    [[noreturn]] void exit(int code);
    // A fault the process cannot continue from: one line on standard error, then exit(code).
    [[noreturn]] void fatal(const std::string& message, int code = 255);

  private:
    struct Impl;
    void deliverInterrupt();
    // Run a routine as an interrupt handler: interrupts disabled, the flags back at its return.
    uint32_t callWithInterruptsOff(const char* kind, FarPtr target, const FarRoutine& routine,
                                   Regs& regs);
    void serveSources();
    // The earliest of the next timer interrupt, scripted key and timed source event, from t on.
    uint64_t nextDue(uint64_t t) const;
    // Real clock: the machine time an idle sleep waiting for next may last until.
    uint64_t wakeAt(uint64_t t, uint64_t next) const;
    void newTimerRate();
    void runShutdown();
    void restoreTimer();
    // Runs a guest routine; a host exception escaping it becomes a fatal error naming it.
    uint32_t guarded(const char* kind, FarPtr target, const FarRoutine& routine, CallFrame& frame);

    MachineConfig config_;
    uint64_t serial_;
    Memory memory_;
    DosArena arena_;
    DosFiles files_;
    IoPorts ports_;
    FarRoutines routines_;
    bool if_ = true;
    std::map<std::pair<std::string, std::type_index>, std::shared_ptr<void>> locals_;
    std::function<int(int)> exitPolicy_;
    std::function<void(int)> exitHandler_;
    std::unique_ptr<Impl> impl_;
};

// The process's machine, installed by the one who starts the program (the boot, a test); asked
// for before that it is a programming error that ends the process with one line.
Machine& machine();
// Whether the process has a machine yet.
bool haveMachine();
// Replace the process's machine with a new one (shutdown hooks of the old one are dropped).
Machine& resetMachine(MachineConfig config, MachineHost host);
// Runs body on the process's machine as a run that ends through MachineExit instead of ending the
// process; a body that returns ends through exit() with its result. Gives the exit code the
// process would have had.
int runProgram(const std::function<int()>& body);

}  // namespace skq
