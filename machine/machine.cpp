#include "machine/machine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "machine/far_routines.h"
#include "machine/host/clock.h"
#include "machine/host/environment.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/layout.h"
#include "machine/video.h"

namespace skq {

namespace {

constexpr FarPtr BiosTimerHandler{layout::BiosCodeSegment, layout::BiosTimerHandlerOffset};
constexpr FarPtr BiosTickCount{layout::BiosDataSegment, layout::BiosTickCountOffset};
constexpr uint8_t UnconnectedPortByte = 0xFF;
constexpr size_t PortLogLimit = 1 << 20;  // the oldest half goes when the log reaches this
constexpr uint32_t SegmentBytes = 0x10000;

uint64_t nextMachineSerial() {
    static uint64_t serial = 0;
    return ++serial;
}

}  // namespace

struct Machine::Impl {
    host::RealClock realClock;
    uint64_t virtualNow = 0;

    FarRoutines routines;
    FarPtr startTimerVector;

    std::vector<std::pair<std::string, std::function<void()>>> hooks;
    bool shuttingDown = false;
    bool shutdownDone = false;

    std::vector<TimedSource*> sources;
    bool serving = false;

    std::deque<uint8_t> keys;
    size_t nextScripted = 0;
    std::unique_ptr<host::RawTerminal> terminal;
    host::TerminalKeys terminalKeys{false};
    std::optional<host::ScreenPainter> painter;

    bool pitReadLow = true;
    uint32_t staticNext = 0;

    // Moves what the terminal has typed and the scripted keys due by now into the key queue.
    void takeKeys(uint64_t now_counts, const std::vector<ScriptedKey>& script) {
        terminalKeys.take(keys);
        while (nextScripted < script.size() && script[nextScripted].atCounts() <= now_counts) {
            for (uint8_t b : script[nextScripted].bytes) keys.push_back(b);
            ++nextScripted;
        }
    }
};

Machine::Machine(MachineConfig config)
    : config_(std::move(config)),
      serial_(nextMachineSerial()),
      arena_(layout::DosArenaSegment, config_.dos_memory_kib * 64),
      files_(memory_, config_.drive_c.empty() ? host::kitDataFolder() : config_.drive_c),
      impl_(std::make_unique<Impl>()) {
    if (config_.dos_memory_kib > layout::MaxDosMemoryKib) {
        throw std::invalid_argument("DOS memory of " + std::to_string(config_.dos_memory_kib) +
                                    " KiB does not fit below video memory");
    }
    host::Signals::process();
    // The BIOS's timer handler: count the tick, give the end of interrupt.
    bindAt(BiosTimerHandler, "BIOS timer", [this](CallFrame&) -> uint32_t {
        memory_.write32(BiosTickCount, memory_.read32(BiosTickCount) + 1);
        out(PicCommandPort, PicEndOfInterrupt);
        return 0;
    });
    setVector(PicTimerVector, BiosTimerHandler);
    impl_->startTimerVector = BiosTimerHandler;

    if (config_.use_terminal && isatty(STDIN_FILENO)) {
        impl_->terminal = std::make_unique<host::RawTerminal>();
        impl_->terminalKeys = host::TerminalKeys(impl_->terminal->active());
    }
    if (config_.use_terminal && isatty(STDOUT_FILENO)) impl_->painter.emplace();
}

Machine::~Machine() {
    if (impl_->terminal) impl_->terminal->restore();
    files_.closeAll();
}

// ---- far routines ----

FarPtr Machine::bind(uint16_t segment, std::string name, FarRoutine routine) {
    const auto at = impl_->routines.freeAddress(segment);
    if (!at) {
        fatal("no room for the far routine " + name + " in segment " +
              farAddressText({segment, 0}).substr(0, 4));
    }
    bindAt(*at, std::move(name), std::move(routine));
    return *at;
}

void Machine::bindAt(FarPtr address, std::string name, FarRoutine routine) {
    impl_->routines.bind(address, std::move(name), std::move(routine));
}

void Machine::unbind(FarPtr address) {
    impl_->routines.unbind(address);
}

bool Machine::isBound(FarPtr address) const {
    return impl_->routines.isBound(address);
}

uint32_t Machine::farCall(FarPtr target, std::initializer_list<Arg> args) {
    poll();
    const auto routine = impl_->routines.find(target);
    if (!routine) fatal("far call to " + farAddressText(target) + ", where no routine is bound");
    Regs regs;
    regs.ds = layout::ProgramDataSegment;
    CallFrame frame(regs, pushedWords(args));
    return (*routine)(frame);
}

void Machine::interruptCall(FarPtr handler) {
    const auto routine = impl_->routines.find(handler);
    if (!routine) {
        fatal("interrupt call to " + farAddressText(handler) + ", where no routine is bound");
    }
    Regs regs;
    CallFrame frame(regs, {});
    const uint16_t saved = flags();
    if_ = false;
    (*routine)(frame);
    if_ = (saved & FlagIF) != 0;  // the return from interrupt: not a poll point of its own
}

void Machine::int86(uint8_t vector, Regs& regs) {
    poll();
    const FarPtr handler = getVector(vector);
    const auto routine = impl_->routines.find(handler);
    if (!routine) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02Xh", vector);
        fatal(std::string("INT ") + buf + " to " + farAddressText(handler) +
              ", where no routine is bound");
    }
    CallFrame frame(regs, {});
    const uint16_t saved = flags();
    if_ = false;
    (*routine)(frame);
    if_ = (saved & FlagIF) != 0;
}

FarPtr Machine::getVector(uint8_t vector) const {
    return memory_.readFar(FarPtr(layout::VectorTableSegment, uint16_t(vector * 4)));
}

void Machine::setVector(uint8_t vector, FarPtr handler) {
    memory_.writeFar(FarPtr(layout::VectorTableSegment, uint16_t(vector * 4)), handler);
}

// ---- interrupt flag and ports ----

void Machine::sti() {
    if_ = true;
    poll();
}

void Machine::restoreFlags(uint16_t flags) {
    if (flags & FlagIF) {
        sti();
    } else {
        if_ = false;
    }
}

void Machine::out(uint16_t port, uint8_t value) {
    const uint64_t t = now();
    if (portLog_.size() >= PortLogLimit) {
        portLog_.erase(portLog_.begin(), portLog_.begin() + PortLogLimit / 2);
    }
    portLog_.push_back({port, value, t});
    switch (port) {
        case PicCommandPort:
            pic_.write(value);
            break;
        case PitControlPort:
            pit_.writeControl(value, t);
            impl_->pitReadLow = true;
            break;
        case PitChannel0Port:
            pit_.writeData(value, t);
            break;
        default:
            break;
    }
    poll();
}

uint8_t Machine::in(uint16_t port) {
    poll();
    switch (port) {
        case PicCommandPort:
            return pic_.inService() ? PicTimerInService : 0x00;
        case PitChannel0Port: {
            // The count still to go in the current period, low byte then high byte.
            const uint64_t t = now();
            const uint32_t left = uint32_t(pit_.nextDue(t) - t) & 0xFFFF;
            const bool low = impl_->pitReadLow;
            impl_->pitReadLow = !low;
            return low ? uint8_t(left) : uint8_t(left >> 8);
        }
        default:
            return UnconnectedPortByte;
    }
}

// ---- clock, poll and idle ----

uint64_t Machine::now() const {
    if (config_.clock == ClockKind::Virtual) return impl_->virtualNow;
    return impl_->realClock.now();
}

void Machine::advance(uint64_t counts) {
    if (config_.clock == ClockKind::Virtual) impl_->virtualNow += counts;
}

void Machine::poll() {
    Impl& m = *impl_;
    if (const int sig = host::Signals::process().pending(); sig != 0 && !m.shuttingDown) {
        runShutdown();
        std::fflush(nullptr);
        signal(sig, SIG_DFL);
        raise(sig);
        std::_Exit(128 + sig);
    }
    if (config_.clock == ClockKind::Virtual) m.virtualNow += VirtualPollCostCounts;
    if (m.painter) m.painter->paintDue(memory_);
    // Order at one poll point: timed sources first, then at most one timer interrupt.
    if (if_ && !m.sources.empty()) serveSources();
    if (if_ && !pic_.inService() && pit_.owed(now()) > 0) deliverInterrupt();
}

void Machine::serveSources() {
    Impl& m = *impl_;
    if (m.serving) return;
    m.serving = true;
    const uint16_t saved = flags();
    if_ = false;
    const auto sources = m.sources;  // a source may add or remove sources while served
    for (TimedSource* s : sources) {
        if (std::find(m.sources.begin(), m.sources.end(), s) == m.sources.end()) continue;
        const auto due = s->nextEventCounts();
        if (due && *due <= now()) s->service(now());
    }
    if_ = (saved & FlagIF) != 0;
    m.serving = false;
}

void Machine::deliverInterrupt() {
    pit_.take(now());
    pic_.raise();
    interruptCall(getVector(PicTimerVector));
}

void Machine::idle() {
    Impl& m = *impl_;
    const uint64_t t = now();
    // Keys already typed or due are queued now, so that only keys still to come end the wait.
    m.takeKeys(t, config_.keys);
    uint64_t next = UINT64_MAX;
    auto consider = [&](uint64_t at) { next = std::min(next, std::max(at, t)); };
    if (pit_.owed(t) > 0 && if_ && !pic_.inService()) {
        consider(t);
    } else {
        consider(pit_.nextDue(t));
    }
    if (m.nextScripted < config_.keys.size()) consider(config_.keys[m.nextScripted].atCounts());
    for (TimedSource* s : m.sources) {
        if (auto due = s->nextEventCounts()) consider(*due);
    }

    if (config_.clock == ClockKind::Virtual) {
        m.virtualNow = std::max(m.virtualNow, next);
        poll();
        return;
    }

    const auto wait = m.terminalKeys.limitWait(host::RealClock::durationOf(next - t));
    if (wait > std::chrono::nanoseconds(0)) {
        std::vector<int> fds;
        if (int fd = host::Signals::process().wakeFd(); fd >= 0) fds.push_back(fd);
        if (m.terminalKeys.reading()) fds.push_back(STDIN_FILENO);
        for (TimedSource* s : m.sources) {
            if (int fd = s->wakeFd(); fd >= 0) fds.push_back(fd);
        }
        host::sleepUntilReadable(fds, wait);
        m.takeKeys(now(), config_.keys);
    }
    poll();
}

void Machine::addTimedSource(TimedSource* source) {
    if (std::find(impl_->sources.begin(), impl_->sources.end(), source) == impl_->sources.end()) {
        impl_->sources.push_back(source);
    }
}

void Machine::removeTimedSource(TimedSource* source) {
    auto& s = impl_->sources;
    s.erase(std::remove(s.begin(), s.end(), source), s.end());
}

// ---- console and keyboard ----

int Machine::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}

int Machine::vprintf(const char* format, va_list args) {
    poll();
    const int n = std::vfprintf(stdout, format, args);
    if (impl_->painter) std::fflush(stdout);
    return n;
}

void Machine::putText(const std::string& text) {
    poll();
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (impl_->painter) std::fflush(stdout);
}

bool Machine::keyReady() {
    poll();
    impl_->takeKeys(now(), config_.keys);
    return !impl_->keys.empty();
}

uint8_t Machine::readKey() {
    while (!keyReady()) idle();
    const uint8_t b = impl_->keys.front();
    impl_->keys.pop_front();
    return b;
}

// ---- statics, environment, signals ----

FarPtr Machine::bindOnce(const std::string& name, uint16_t segment, FarRoutine routine) {
    FarPtr& address = local<FarPtr>("routine:" + name);
    if (address.isNull()) address = bind(segment, name, std::move(routine));
    return address;
}

FarPtr Machine::staticOnce(const std::string& name, uint32_t bytes) {
    FarPtr& address = local<FarPtr>("static:" + name);
    if (address.isNull()) address = allocStatic(bytes);
    return address;
}

FarPtr Machine::allocStatic(uint32_t bytes) {
    uint32_t& next = impl_->staticNext;
    next = (next + 1) & ~1u;  // word aligned
    if (bytes > SegmentBytes || next + bytes > SegmentBytes) {
        fatal("program data segment full: " + std::to_string(bytes) + " more bytes do not fit");
    }
    const FarPtr at(layout::ProgramDataSegment, uint16_t(next));
    memory_.fill(at, bytes, 0);
    next += bytes;
    return at;
}

std::optional<std::string> Machine::getenv(const std::string& name) const {
    return host::dosVariable(name, config_.dos_path);
}

void Machine::ignoreInterruptSignal() {
    host::Signals::process().ignoreInterrupt();
}

// ---- shutdown and exit ----

void Machine::addShutdownHook(std::string name, std::function<void()> hook) {
    impl_->hooks.emplace_back(std::move(name), std::move(hook));
}

void Machine::restoreTimer() {
    // A program that ends with the timer still hooked gets the BIOS vector and rate back, first,
    // so that none of its interrupt routines runs while the rest of the shutdown works.
    if (getVector(PicTimerVector) == impl_->startTimerVector) return;
    const bool enabled = if_;
    if_ = false;
    setVector(PicTimerVector, impl_->startTimerVector);
    out(PitControlPort, PitChannel0SquareWave);
    out(PitChannel0Port, 0x00);  // divisor 0: 65536, the BIOS's rate
    out(PitChannel0Port, 0x00);
    if_ = enabled;
}

void Machine::runShutdown() {
    Impl& m = *impl_;
    // A hook that ends the process itself (a fatal error while shutting down) comes back here:
    // the hooks still to run then run, and everything after them happens once.
    if (!m.shuttingDown) {
        m.shuttingDown = true;
        restoreTimer();
    }
    while (!m.hooks.empty()) {
        auto hook = std::move(m.hooks.back().second);
        m.hooks.pop_back();
        if (hook) hook();
    }
    if (m.shutdownDone) return;
    m.shutdownDone = true;
    if (!config_.screen_file.empty()) {
        std::ofstream f(config_.screen_file, std::ios::binary | std::ios::trunc);
        f << screenDump(memory_);
        if (!f) {
            std::fprintf(stderr, "cannot write the screen to %s\n", config_.screen_file.c_str());
        }
    }
    if (m.painter) m.painter->paintRest(memory_);
    if (m.terminal) m.terminal->restore();
    files_.closeAll();
    std::fflush(stdout);
}

void Machine::exit(int code) {
    runShutdown();
    std::fflush(nullptr);
    std::_Exit(code & 0xFF);
}

void Machine::fatal(const std::string& message, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    exit(code);
}

// ---- the process's machine ----

namespace {
std::unique_ptr<Machine>& processMachine() {
    static std::unique_ptr<Machine> m;
    return m;
}
}  // namespace

Machine& machine() {
    auto& m = processMachine();
    if (!m) m = std::make_unique<Machine>(MachineConfig::fromEnvironment());
    return *m;
}

Machine& resetMachine(MachineConfig config) {
    auto& m = processMachine();
    m.reset();
    m = std::make_unique<Machine>(std::move(config));
    return *m;
}

}  // namespace skq
