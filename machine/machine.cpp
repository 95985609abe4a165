#include "machine/machine.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "machine/layout.h"

namespace skq {

namespace {

constexpr FarPtr BiosTimerHandler{layout::BiosCodeSegment, layout::BiosTimerHandlerOffset};
constexpr FarPtr BiosTickCount{layout::BiosDataSegment, layout::BiosTickCountOffset};

// The DOS arena's paragraphs: what lies between its first segment and the end of DOS memory.
uint32_t arenaParagraphs(uint32_t dos_memory_kib) {
    if (dos_memory_kib > layout::MaxDosMemoryKib) {
        throw std::invalid_argument("DOS memory of " + std::to_string(dos_memory_kib) +
                                    " KiB does not fit below video memory");
    }
    if (dos_memory_kib <= layout::BelowDosArenaKib) {
        throw std::invalid_argument("DOS memory of " + std::to_string(dos_memory_kib) +
                                    " KiB leaves nothing above the program");
    }
    return dos_memory_kib * 64 - layout::DosArenaSegment;
}

uint64_t nextMachineSerial() {
    static uint64_t serial = 0;
    return ++serial;
}

}  // namespace

struct Machine::Impl {
    // The host's clock on the real clock; on the virtual clock the host time it stands for (it
    // never waits), moved on with machine time.
    std::unique_ptr<HostClock> clock;
    VirtualClock* virtualClock = nullptr;
    std::unique_ptr<Console> console;
    std::unique_ptr<HostProcess> process;
    std::vector<int> wakeFds;  // what may end an idle sleep
    uint64_t machineNow = 0;
    int64_t anchor = 0;         // host time at machine time 0; moved on by a lag too long
    uint64_t lagAfterIdle = 0;  // the lag that the last idle left
    uint64_t lead = 0;          // how far machine time may run ahead of the host now

    FarPtr startTimerVector;

    std::vector<std::pair<std::string, std::function<void()>>> hooks;
    bool shuttingDown = false;
    bool shutdownDone = false;

    TimedSources sources;

    KeyQueue keys;

    StaticArea statics{layout::ProgramDataSegment};

    Impl(const MachineConfig& config, MachineHost host)
        : clock(std::move(host.clock)),
          console(std::move(host.console)),
          process(std::move(host.process)),
          keys(config.keys) {
        if (!console || !process)
            throw std::invalid_argument("a machine is handed its console and its process");
        if (config.clock == ClockKind::Virtual) {
            if (!clock) clock = std::make_unique<VirtualClock>();
            virtualClock = dynamic_cast<VirtualClock*>(clock.get());
            if (!virtualClock)
                throw std::invalid_argument(
                    "a machine on the virtual clock is handed a virtual one");
        } else if (!clock) {
            throw std::invalid_argument("a machine on the real clock is handed the host's clock");
        }
    }

    uint64_t host() const { return clock->now(); }
    // Host time since the anchor: where machine time would be with no lag.
    uint64_t hostSinceAnchor() const {
        return uint64_t(std::max<int64_t>(int64_t(host()) - anchor, 0));
    }
    // Virtual clock: machine time passed that the host time it stands for moves with.
    void pass(uint64_t counts) {
        if (virtualClock) virtualClock->pass(counts);
    }

    // Moves what the terminal has typed and the scripted keys due by now into the key queue.
    void takeKeys(uint64_t now_counts) {
        console->takeKeys(keys.ready());
        keys.takeDue(now_counts);
    }
};

Machine::Machine(MachineConfig config, MachineHost host)
    : config_(std::move(config)),
      serial_(nextMachineSerial()),
      arena_(layout::DosArenaSegment, arenaParagraphs(config_.dos_memory_kib)),
      files_(memory_, config_.drive_c, config_.drives),
      impl_(std::make_unique<Impl>(config_, std::move(host))) {
    // The BIOS's timer handler: count the tick, give the end of interrupt.
    bindAt(BiosTimerHandler, "BIOS timer", [this](CallFrame&) -> uint32_t {
        memory_.write32(BiosTickCount, memory_.read32(BiosTickCount) + 1);
        out(PicCommandPort, PicEndOfInterrupt);
        return 0;
    });
    setVector(PicTimerVector, BiosTimerHandler);
    impl_->startTimerVector = BiosTimerHandler;
    impl_->process->newRun();
}

Machine::~Machine() {
    impl_->console->restore();
    files_.closeAll();
}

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
    const uint64_t programmings = ports_.pit().programmings();
    ports_.write(port, value, now());
    if (ports_.pit().programmings() != programmings) newTimerRate();
    poll();
}

void Machine::newTimerRate() {
    // Real clock: the host time a program spent since its last idle (loading a song, opening a
    // synthesizer) costs it poll points only. A timer rate set now counts from now, so that lag
    // is forgiven rather than caught up at the new rate's first interrupts. Only a lag moves the
    // anchor: the machine is then behind the host, so what it handed to devices ahead of the host
    // is all due by now and none of it goes out early or late against what follows. Running
    // ahead, the new rate starts the lead ahead of the host: a song's first calls, many at once,
    // are then handed over ahead as the rest of it is, and a busy host that runs the machine
    // late in them does not make them late.
    Impl& m = *impl_;
    if (config_.clock != ClockKind::Real) return;
    const uint64_t lag = lagCounts();
    if (lag > m.lagAfterIdle) m.anchor += int64_t(lag - m.lagAfterIdle + m.lead);
}

uint8_t Machine::in(uint16_t port) {
    poll();
    return ports_.read(port, now());
}

uint64_t Machine::now() const {
    return impl_->machineNow;
}

uint64_t Machine::hostNow() const {
    if (config_.clock == ClockKind::Virtual) return impl_->machineNow;
    return impl_->host();
}

uint64_t Machine::hostAt(uint64_t counts) const {
    if (config_.clock == ClockKind::Virtual) return counts;
    return uint64_t(std::max<int64_t>(impl_->anchor + int64_t(counts), 0));
}

void Machine::allowRunAhead(bool allowed) {
    const bool real = config_.clock == ClockKind::Real;
    impl_->lead = allowed && real ? std::min(config_.run_ahead_counts, MaxRunAheadCounts) : 0;
}

uint64_t Machine::leadCounts() const {
    return impl_->lead;
}

uint64_t Machine::lagCounts() const {
    const uint64_t host = impl_->hostSinceAnchor();
    return host > impl_->machineNow ? host - impl_->machineNow : 0;
}

void Machine::advance(uint64_t counts) {
    if (config_.clock != ClockKind::Virtual) return;
    impl_->machineNow += counts;
    impl_->pass(counts);
}

void Machine::poll() {
    Impl& m = *impl_;
    if (const int sig = m.process->pendingSignal(); sig != 0 && !m.shuttingDown) {
        runShutdown();
        std::fflush(nullptr);
        m.process->endBySignal(sig);
    }
    if (m.process->takeStop() && !m.shuttingDown) m.console->stop(memory_);
    m.process->notePolled();
    m.machineNow += VirtualPollCostCounts;
    m.pass(VirtualPollCostCounts);
    m.console->paintDue(memory_);
    // Order at one poll point: timed sources first, then at most one timer interrupt.
    if (if_ && !m.sources.empty()) serveSources();
    if (if_ && !ports_.pic().inService() && ports_.pit().owed(now()) > 0) deliverInterrupt();
}

void Machine::serveSources() {
    if (impl_->sources.serving()) return;
    const uint16_t saved = flags();
    if_ = false;
    impl_->sources.serveDue([this] { return now(); });
    if_ = (saved & FlagIF) != 0;
}

void Machine::deliverInterrupt() {
    ports_.pit().take(now());
    ports_.pic().raise();
    interruptCall(getVector(PicTimerVector));
}

uint64_t Machine::nextDue(uint64_t t) const {
    uint64_t next = UINT64_MAX;
    auto consider = [&](uint64_t at) { next = std::min(next, std::max(at, t)); };
    if (ports_.pit().owed(t) > 0 && if_ && !ports_.pic().inService()) {
        consider(t);
    } else {
        consider(ports_.pit().nextDue(t));
    }
    if (auto due = impl_->keys.nextDue()) consider(*due);
    if (auto due = impl_->sources.nextEvent()) consider(*due);
    return next;
}

uint64_t Machine::wakeAt(uint64_t t, uint64_t next) const {
    const Pit& pit = ports_.pit();
    if (pit.owed(t) > 0 || pit.nextDue(t) != next) return next;
    // Later periods that fall within the granularity, but not past a key or a source's event.
    uint64_t at = next + WakeGranularityCounts / pit.divisor() * pit.divisor();
    if (auto due = impl_->keys.nextDue()) at = std::min(at, std::max(*due, next));
    if (auto due = impl_->sources.nextEvent()) at = std::min(at, std::max(*due, next));
    return at;
}

void Machine::idle() {
    Impl& m = *impl_;
    const ClockKind clock = config_.clock;
    // Keys already typed or due are queued now, so that only keys still to come end the wait.
    m.takeKeys(now());
    const uint64_t next = nextDue(now());

    uint64_t host = m.hostSinceAnchor();
    bool slept = false;
    if (host > m.machineNow + MaxLagCounts) {
        // Too far behind to catch up: the machine goes on from here as if it had been paused.
        m.anchor += int64_t(host - m.machineNow);
        host = m.machineNow;
    }
    // How far machine time may go now: the host's time, and the lead beyond it.
    uint64_t reach = host + m.lead;
    if (reach < next) {
        if (clock == ClockKind::Virtual) {
            m.pass(next - host);
            reach = next;
        } else {
            // The host time of the next event, as an absolute deadline: a late start of the
            // sleep does not make its end late. A held ESC may need an earlier look. Running
            // ahead, the sleep ends a share of the lead before the event, and the lead takes in
            // the events after it on the same wake-up.
            const uint64_t wake = m.lead > 0 && next != UINT64_MAX
                                      ? next - std::min(next, m.lead / RunAheadWakeShare)
                                      : wakeAt(now(), next);
            const int64_t at = std::max<int64_t>(m.anchor + int64_t(wake), 0);
            std::vector<int>& fds = m.wakeFds;
            fds.clear();
            if (int fd = m.process->wakeFd(); fd >= 0) fds.push_back(fd);
            m.console->addWakeFds(fds);
            m.sources.addWakeFds(fds);
            m.clock->sleepUntil(uint64_t(at), m.console->longestWait(), fds);
            // Woken early (a key, input, a signal): machine time goes only as far as the host's,
            // so that what came is stamped when it came.
            host = m.hostSinceAnchor();
            reach = host + m.lead;
            if (reach < next) reach = host;
            slept = true;
        }
    }
    // Never past the next event: a host that is ahead is caught up with one event at a time.
    m.machineNow = std::max(m.machineNow, std::min(next, reach));
    if (slept) m.takeKeys(now());
    m.lagAfterIdle = lagCounts();
    poll();
}

void Machine::addTimedSource(TimedSource* source) {
    impl_->sources.add(source);
}

void Machine::removeTimedSource(TimedSource* source) {
    impl_->sources.remove(source);
}

int Machine::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}

int Machine::vprintf(const char* format, va_list args) {
    poll();
    return impl_->console->vprintf(format, args);
}

void Machine::putText(const std::string& text) {
    poll();
    impl_->console->put(text);
}

bool Machine::keyReady() {
    poll();
    impl_->takeKeys(now());
    return !impl_->keys.empty();
}

uint8_t Machine::readKey() {
    while (!keyReady()) {
        expectKey();
        idle();
    }
    return impl_->keys.pop();
}

void Machine::expectKey() {
    const Impl& m = *impl_;
    if (!m.keys.empty() || m.keys.scriptLeft() || m.console->keysCanCome()) return;
    fatal(m.keys.scripted() ? "No key can come: the key script is used up and there is no terminal"
                            : "No key can come: a key is awaited and there is no terminal");
}

FarPtr Machine::staticOnce(const std::string& name, uint32_t bytes) {
    FarPtr& address = local<FarPtr>("static:" + name);
    if (address.isNull()) address = allocStatic(bytes);
    return address;
}

FarPtr Machine::allocStatic(uint32_t bytes) {
    const auto at = impl_->statics.place(bytes);
    if (!at)
        fatal("program data segment full: " + std::to_string(bytes) + " more bytes do not fit");
    memory_.fill(*at, bytes, 0);
    return *at;
}

std::optional<std::string> Machine::dosVariable(const std::string& name) const {
    if (strcasecmp(name.c_str(), "PATH") == 0) return config_.dos_path;
    return std::nullopt;
}

void Machine::ignoreInterruptSignal() {
    impl_->process->ignoreInterrupt();
}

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
        m.process->shutdownBegun();
        restoreTimer();
    }
    while (!m.hooks.empty()) {
        auto hook = std::move(m.hooks.back().second);
        m.hooks.pop_back();
        if (hook) hook();
    }
    if (m.shutdownDone) return;
    m.shutdownDone = true;
    m.console->finish(memory_);
    files_.closeAll();
    m.console->flush();
}

void Machine::exit(int code) {
    runShutdown();
    // The program's text was lost: a good end is not one.
    if (code == 0 && impl_->console->failed()) code = 1;
    if (exitPolicy_) code = exitPolicy_(code);
    std::fflush(nullptr);
    if (exitHandler_) exitHandler_(code & 0xFF);
    impl_->process->end(code & 0xFF);
    std::abort();  // not reached: the process has ended
}

void Machine::fatal(const std::string& message, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    exit(code);
}

}  // namespace skq
