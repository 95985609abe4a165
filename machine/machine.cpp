#include "machine/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "machine/layout.h"
#include "machine/video.h"

namespace skq {

namespace {

using HostClock = std::chrono::steady_clock;

constexpr uint8_t TimerVector = 0x08;
constexpr FarPtr BiosTimerHandler{layout::BiosCodeSegment, 0xFEA5};
constexpr FarPtr BiosTickCount{layout::BiosDataSegment, layout::BiosTickCountOffset};
constexpr uint16_t FlagIF = 0x0200;
constexpr uint32_t MaxDosMemoryKib =
    (uint32_t(layout::DosArenaLimit) - layout::DosArenaSegment) * 16 / 1024;
constexpr auto LoneEscapeWait = std::chrono::milliseconds(30);
constexpr auto PaintInterval = std::chrono::milliseconds(20);
constexpr size_t PortLogLimit = 1 << 20;  // the oldest half goes when the log reaches this

std::string address(FarPtr p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X:%04X", p.seg, p.off);
    return buf;
}

uint64_t countsOf(HostClock::duration d) {
    const auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return ns / 1000000000u * PitInputHz + ns % 1000000000u * PitInputHz / 1000000000u;
}

std::chrono::nanoseconds durationOf(uint64_t counts) {
    return std::chrono::nanoseconds(counts / PitInputHz * 1000000000u +
                                    counts % PitInputHz * 1000000000u / PitInputHz);
}

// Process-wide signal state: the handler only records the signal and wakes the idle sleep.
volatile sig_atomic_t pendingSignal = 0;
int wakePipe[2] = {-1, -1};
struct termios savedTerminal;
struct termios rawTerminal;
volatile sig_atomic_t terminalRaw = 0;

// Back in the foreground after a stop: the shell has put its own terminal mode back.
void onContinue(int) {
    if (terminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &rawTerminal);
}

void onSignal(int sig) {
    if (pendingSignal != 0) {
        // A second signal before the first was acted on: the program is stuck; leave now.
        if (terminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        _exit(128 + sig);
    }
    pendingSignal = sig;
    if (wakePipe[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto r = write(wakePipe[1], &b, 1);
    }
}

void installSignalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    if (pipe(wakePipe) == 0) {
        for (int fd : wakePipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // keep a signal the parent chose to ignore
        sigaction(sig, &sa, nullptr);
    }
}

// While the terminal is raw, a closed output pipe also ends the program through the shutdown
// (instead of killing it with the terminal left raw), and a continued program makes it raw again.
void installTerminalSignalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onContinue;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, nullptr);
    struct sigaction old {};
    sigaction(SIGPIPE, nullptr, &old);
    if (old.sa_handler != SIG_IGN) {
        sa.sa_handler = onSignal;
        sa.sa_flags = 0;
        sigaction(SIGPIPE, &sa, nullptr);
    }
}

void drainWakePipe() {
    char buf[64];
    while (wakePipe[0] >= 0 && read(wakePipe[0], buf, sizeof buf) > 0) {
    }
}

[[noreturn]] void badSetting(const char* name, const std::string& value, const std::string& why) {
    std::fprintf(stderr, "%s=\"%s\": %s\n", name, value.c_str(), why.c_str());
    std::exit(1);
}

// The terminal in raw mode without echo for as long as the object lives.
class RawTerminal {
  public:
    RawTerminal() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        struct termios raw = saved_;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_iflag &= ~tcflag_t(ICRNL | IXON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
        savedTerminal = saved_;
        rawTerminal = raw;
        terminalRaw = 1;
        installTerminalSignalHandlers();
        active_ = true;
    }
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    void restore() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        terminalRaw = 0;
        active_ = false;
    }
    bool active() const { return active_; }

  private:
    struct termios saved_ {};
    bool active_ = false;
};

}  // namespace

MachineConfig MachineConfig::fromEnvironment() {
    MachineConfig c;
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    if (auto v = env("SKQ_CLOCK")) {
        if (*v == "real") {
            c.clock = ClockKind::Real;
        } else if (*v == "virtual") {
            c.clock = ClockKind::Virtual;
        } else {
            badSetting("SKQ_CLOCK", *v, "must be real or virtual");
        }
    }
    if (auto v = env("SKQ_DOS_MEMORY")) {
        if (v->empty() || v->size() > 9 ||
            !std::all_of(v->begin(), v->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            badSetting("SKQ_DOS_MEMORY", *v, "not a number of KiB");
        }
        const uint32_t kib = uint32_t(std::stoul(*v));
        if (kib > MaxDosMemoryKib) {
            badSetting(
                "SKQ_DOS_MEMORY", *v,
                "more than the " + std::to_string(MaxDosMemoryKib) + " KiB of conventional memory");
        }
        c.dos_memory_kib = kib;
    }
    if (auto v = env("SKQ_SCREEN")) c.screen_file = *v;
    if (auto v = env("SKQ_KEYS")) {
        std::string error;
        auto keys = parseKeyScript(*v, error);
        if (!keys) badSetting("SKQ_KEYS", *v, error);
        c.keys = std::move(*keys);
    }
    if (auto v = env("SKQ_DRIVE_C"); v && !v->empty()) {
        c.drive_c = *v;
    } else {
        c.drive_c = SKQ_DATA_DIR;
    }
    if (auto v = env("SKQ_DOS_PATH")) c.dos_path = *v;
    return c;
}

struct Machine::Impl {
    struct Bound {
        std::string name;
        std::shared_ptr<FarRoutine> routine;
    };

    HostClock::time_point start = HostClock::now();
    uint64_t virtualNow = 0;

    std::map<uint32_t, Bound> routines;  // by seg:off as a dword
    std::map<uint16_t, uint32_t> nextOffset;
    FarPtr startTimerVector;

    std::vector<std::pair<std::string, std::function<void()>>> hooks;
    bool shuttingDown = false;
    bool shutdownDone = false;

    std::vector<TimedSource*> sources;
    bool serving = false;

    std::deque<uint8_t> keys;
    size_t nextScripted = 0;
    KeyDecoder decoder;
    HostClock::time_point escapeSince;
    std::unique_ptr<RawTerminal> terminal;
    bool terminalInput = false;

    bool paint = false;
    HostClock::time_point lastPaint;

    bool pitReadLow = true;
    uint32_t staticNext = 0;

    // Moves what the terminal has typed and the scripted keys due by now into the key queue.
    void takeKeys(uint64_t now_counts, const std::vector<ScriptedKey>& script) {
        if (terminalInput) {
            const bool wasPending = decoder.pending();
            for (;;) {
                pollfd fd{STDIN_FILENO, POLLIN, 0};
                if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) break;
                uint8_t buf[64];
                const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) {
                    terminalInput = false;  // the end of the terminal's input: no more keys
                    break;
                }
                decoder.feed(buf, size_t(n), keys);
            }
            if (decoder.pending()) {
                const auto host = HostClock::now();
                if (!wasPending) escapeSince = host;
                if (host - escapeSince >= LoneEscapeWait) decoder.flush(keys);
            }
        } else if (decoder.pending()) {
            decoder.flush(keys);
        }
        while (nextScripted < script.size() && scriptedAt(script[nextScripted]) <= now_counts) {
            for (uint8_t b : script[nextScripted].bytes) keys.push_back(b);
            ++nextScripted;
        }
    }
    static uint64_t scriptedAt(const ScriptedKey& k) {
        return uint64_t(std::llround(k.time_s * PitInputHz));
    }
};

namespace {
uint64_t nextMachineSerial() {
    static uint64_t serial = 0;
    return ++serial;
}
}  // namespace

Machine::Machine(MachineConfig config)
    : config_(std::move(config)),
      serial_(nextMachineSerial()),
      arena_(layout::DosArenaSegment, config_.dos_memory_kib * 64),
      files_(memory_,
             config_.drive_c.empty() ? std::filesystem::path(SKQ_DATA_DIR) : config_.drive_c),
      impl_(std::make_unique<Impl>()) {
    if (config_.dos_memory_kib > MaxDosMemoryKib) {
        throw std::invalid_argument("DOS memory of " + std::to_string(config_.dos_memory_kib) +
                                    " KiB does not fit below video memory");
    }
    installSignalHandlers();
    // The BIOS's timer handler: count the tick, give the end of interrupt.
    bindAt(BiosTimerHandler, "BIOS timer", [this](CallFrame&) -> uint32_t {
        memory_.write32(BiosTickCount, memory_.read32(BiosTickCount) + 1);
        out(PicCommandPort, PicEndOfInterrupt);
        return 0;
    });
    setVector(TimerVector, BiosTimerHandler);
    impl_->startTimerVector = BiosTimerHandler;

    if (config_.use_terminal && isatty(STDIN_FILENO)) {
        impl_->terminal = std::make_unique<RawTerminal>();
        impl_->terminalInput = impl_->terminal->active();
    }
    impl_->paint = config_.use_terminal && isatty(STDOUT_FILENO);
}

Machine::~Machine() {
    if (impl_->terminal) impl_->terminal->restore();
    files_.closeAll();
}

// ---- far routines ----

FarPtr Machine::bind(uint16_t segment, std::string name, FarRoutine routine) {
    // Routines take 4 bytes each; the search goes on from the last one and wraps once, so that
    // addresses given up by unbind() are found again.
    uint32_t& next = impl_->nextOffset[segment];
    for (uint32_t tried = 0; tried < 0x10000 / 4; ++tried, next = (next + 4) & 0xFFFC) {
        const FarPtr at(segment, uint16_t(next));
        if (impl_->routines.count(at.toDword())) continue;
        next = (next + 4) & 0xFFFC;
        bindAt(at, std::move(name), std::move(routine));
        return at;
    }
    fatal("no room for the far routine " + name + " in segment " +
          address({segment, 0}).substr(0, 4));
}

void Machine::bindAt(FarPtr address, std::string name, FarRoutine routine) {
    impl_->routines[address.toDword()] = {std::move(name),
                                          std::make_shared<FarRoutine>(std::move(routine))};
}

void Machine::unbind(FarPtr address) {
    impl_->routines.erase(address.toDword());
}

bool Machine::isBound(FarPtr address) const {
    return impl_->routines.count(address.toDword()) != 0;
}

uint32_t Machine::farCall(FarPtr target, std::initializer_list<Arg> args) {
    poll();
    auto it = impl_->routines.find(target.toDword());
    if (it == impl_->routines.end())
        fatal("far call to " + address(target) + ", where no routine is bound");
    auto routine = it->second.routine;
    std::vector<uint16_t> words;
    words.reserve(args.size() * 2);
    for (const Arg& a : args) {
        if (a.size == Arg::Size::Dword) {
            words.push_back(uint16_t(a.value >> 16));
            words.push_back(uint16_t(a.value));
        } else {
            words.push_back(uint16_t(a.value));
        }
    }
    Regs regs;
    regs.ds = layout::ProgramDataSegment;
    CallFrame frame(regs, std::move(words));
    return (*routine)(frame);
}

void Machine::interruptCall(FarPtr handler) {
    auto it = impl_->routines.find(handler.toDword());
    if (it == impl_->routines.end())
        fatal("interrupt call to " + address(handler) + ", where no routine is bound");
    auto routine = it->second.routine;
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
    auto it = impl_->routines.find(handler.toDword());
    if (it == impl_->routines.end()) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02Xh", vector);
        fatal(std::string("INT ") + buf + " to " + address(handler) +
              ", where no routine is bound");
    }
    auto routine = it->second.routine;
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
            return pic_.inService() ? 0x01 : 0x00;
        case PitChannel0Port: {
            // The count still to go in the current period, low byte then high byte.
            const uint64_t t = now();
            const uint32_t left = uint32_t(pit_.nextDue(t) - t) & 0xFFFF;
            const bool low = impl_->pitReadLow;
            impl_->pitReadLow = !low;
            return low ? uint8_t(left) : uint8_t(left >> 8);
        }
        default:
            return 0xFF;
    }
}

// ---- clock, poll and idle ----

uint64_t Machine::now() const {
    if (config_.clock == ClockKind::Virtual) return impl_->virtualNow;
    return countsOf(HostClock::now() - impl_->start);
}

void Machine::advance(uint64_t counts) {
    if (config_.clock == ClockKind::Virtual) impl_->virtualNow += counts;
}

void Machine::poll() {
    Impl& m = *impl_;
    if (pendingSignal != 0 && !m.shuttingDown) {
        const int sig = pendingSignal;
        runShutdown();
        std::fflush(nullptr);
        signal(sig, SIG_DFL);
        raise(sig);
        std::_Exit(128 + sig);
    }
    if (config_.clock == ClockKind::Virtual) m.virtualNow += VirtualPollCostCounts;
    if (m.paint) {
        const auto host = HostClock::now();
        if (host - m.lastPaint >= PaintInterval) {
            m.lastPaint = host;
            const std::string text = paintCells(memory_, memory_.takeDirtyCells());
            if (!text.empty()) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            }
        }
    }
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
    interruptCall(getVector(TimerVector));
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
    if (m.nextScripted < config_.keys.size())
        consider(Impl::scriptedAt(config_.keys[m.nextScripted]));
    for (TimedSource* s : m.sources) {
        if (auto due = s->nextEventCounts()) consider(*due);
    }

    if (config_.clock == ClockKind::Virtual) {
        m.virtualNow = std::max(m.virtualNow, next);
        poll();
        return;
    }

    std::chrono::nanoseconds wait = durationOf(next - t);
    if (m.decoder.pending()) {
        const auto left = m.escapeSince + LoneEscapeWait - HostClock::now();
        wait =
            std::min<std::chrono::nanoseconds>(wait, std::max<std::chrono::nanoseconds>(left, {}));
    }
    if (wait > std::chrono::nanoseconds(0)) {
        std::vector<pollfd> fds;
        if (wakePipe[0] >= 0) fds.push_back({wakePipe[0], POLLIN, 0});
        if (m.terminalInput) fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (TimedSource* s : m.sources) {
            if (int fd = s->wakeFd(); fd >= 0) fds.push_back({fd, POLLIN, 0});
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
        timespec ts{time_t(secs.count()), long((wait - secs).count())};
        if (pendingSignal == 0) ppoll(fds.data(), fds.size(), &ts, nullptr);
        drainWakePipe();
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

// ---- console ----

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
    if (impl_->paint) std::fflush(stdout);
    return n;
}

void Machine::putText(const std::string& text) {
    poll();
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (impl_->paint) std::fflush(stdout);
}

// ---- keyboard ----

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
    if (bytes > 0x10000 || next + bytes > 0x10000) {
        fatal("program data segment full: " + std::to_string(bytes) + " more bytes do not fit");
    }
    const FarPtr at(layout::ProgramDataSegment, uint16_t(next));
    memory_.fill(at, bytes, 0);
    next += bytes;
    return at;
}

std::optional<std::string> Machine::getenv(const std::string& name) const {
    if (strcasecmp(name.c_str(), "PATH") == 0) {
        if (config_.dos_path) return *config_.dos_path;
        const char* host = std::getenv("PATH");
        if (!host) return std::nullopt;
        std::string path = host;
        std::replace(path.begin(), path.end(), ':', ';');
        return path;
    }
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void Machine::ignoreInterruptSignal() {
    signal(SIGINT, SIG_IGN);
}

// ---- shutdown and exit ----

void Machine::addShutdownHook(std::string name, std::function<void()> hook) {
    impl_->hooks.emplace_back(std::move(name), std::move(hook));
}

void Machine::restoreTimer() {
    // A program that ends with the timer still hooked gets the BIOS vector and rate back, first,
    // so that none of its interrupt routines runs while the rest of the shutdown works.
    if (getVector(TimerVector) == impl_->startTimerVector) return;
    const bool enabled = if_;
    if_ = false;
    setVector(TimerVector, impl_->startTimerVector);
    const uint64_t t = now();
    for (auto [port, value] : {std::pair<uint16_t, uint8_t>{PitControlPort, 0x36},
                               {PitChannel0Port, 0x00},
                               {PitChannel0Port, 0x00}}) {
        portLog_.push_back({port, value, t});
        if (port == PitControlPort) {
            pit_.writeControl(value, t);
        } else {
            pit_.writeData(value, t);
        }
    }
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
    if (m.paint) {
        const std::string text = paintCells(memory_, memory_.takeDirtyCells());
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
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
