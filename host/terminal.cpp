/*
 * Runs the terminal for the machine: Terminal owns the raw mode, the key reader and the console,
 * and brings them up and down together. Keys are polled without blocking and pass through a
 * decoder, which may hold back an ESC until a time limit decides it. File-wide copies of the
 * terminal modes let the signal handlers switch modes without reaching an object, with terminalRaw
 * telling them whether to act.
 */
#include "host/terminal.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/signals.h"

namespace skq::host {

namespace {

// The modes the signal handlers reach while a terminal is raw.
struct termios savedMode;
struct termios rawMode;
volatile sig_atomic_t terminalRaw = 0;

// Back in the foreground after a stop: the shell has put its own terminal mode back.
void onContinue(int) {
    const int savedErrno = errno;
    // Does nothing after Terminal::stop, since suspend has cleared terminalRaw and resume sets the
    // mode itself. It matters for stops that cannot be caught, such as SIGSTOP.
    if (terminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &rawMode);
    errno = savedErrno;
}

// What a second termination signal does before the process ends.
void lastResort() {
    tearDownStatusRegionNow();
    if (terminalRaw) tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

// A terminal that takes cursor movement, colours and a scroll region.
bool canPaint(const std::string& term) {
    if (!isatty(STDOUT_FILENO)) return false;
    return !term.empty() && term != "dumb";
}

}  // namespace

RawTerminal::RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios raw = saved_;
    // ISIG stays on, so Ctrl+C and Ctrl+Z still arrive as signals and not as bytes.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    // Enter then arrives as CR (13), not LF (10), and Ctrl+S and Ctrl+Q as ordinary bytes.
    raw.c_iflag &= ~tcflag_t(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    // Both copies are filled before terminalRaw lets a handler use them.
    savedMode = saved_;
    rawMode = raw;
    terminalRaw = 1;
    active_ = true;

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onContinue;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, &savedCont_);
    handlers_ = true;
}

RawTerminal::~RawTerminal() {
    restore();
    if (!handlers_) return;
    sigaction(SIGCONT, &savedCont_, nullptr);
}

void RawTerminal::restore() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    terminalRaw = 0;
    active_ = false;
}

// The flag falls before the mode changes, so a SIGCONT in between cannot make the terminal raw
// again. active_ stays set, which is what lets resume work.
void RawTerminal::suspend() {
    if (!active_) return;
    terminalRaw = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

void RawTerminal::resume() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &rawMode);
    terminalRaw = 1;
}

void TerminalKeys::take(std::deque<uint8_t>& keys) {
    if (!reading_) {
        // No byte can follow any more, so a held ESC need not wait.
        if (decoder_.pending()) decoder_.flush(keys);
        return;
    }
    const bool wasPending = decoder_.pending();
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) break;
        uint8_t buf[64];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            reading_ = false;  // the end of the terminal's input: no more keys
            break;
        }
        decoder_.feed(buf, size_t(n), keys);
    }
    if (decoder_.pending()) {
        const auto now = MonotonicClock::now();
        // The time runs from the call that first left an ESC held; later calls must not restart
        // it.
        if (!wasPending) escapeSince_ = now;
        if (now - escapeSince_ >= LoneEscapeWait) decoder_.flush(keys);
    }
}

// With an ESC held for 12 ms, a wish of 100 ms becomes 18 ms; past 30 ms the result is 0, never
// negative.
std::chrono::nanoseconds TerminalKeys::limitWait(std::chrono::nanoseconds wait) const {
    if (!decoder_.pending()) return wait;
    const auto left = escapeSince_ + LoneEscapeWait - MonotonicClock::now();
    return std::min<std::chrono::nanoseconds>(wait, std::max<std::chrono::nanoseconds>(left, {}));
}

Terminal::Terminal(bool use, const std::string& term)
    : console_(use && isatty(STDOUT_FILENO), use && canPaint(term)) {
    if (!use) return;
    if (isatty(STDIN_FILENO)) {
        raw_ = std::make_unique<RawTerminal>();
        // Keys are read only if raw mode was really entered.
        keys_ = TerminalKeys(raw_->active());
    }
    Signals::setLastResort(lastResort);
    Signals::process().watchStop();
}

Terminal::~Terminal() {
    restore();
}

// Also run by the destructor after a shutdown; RawTerminal::restore then finds active_ false and
// returns.
void Terminal::restore() {
    console_.endPainting();
    if (raw_) raw_->restore();
    Signals::setLastResort(nullptr);
}

// The steps after the stop mirror those before it: raw mode returns first, then the console.
void Terminal::stop(const Memory& memory) {
    console_.suspend();
    if (raw_) raw_->suspend();
    Signals::stopNow();
    if (raw_) raw_->resume();
    console_.resume(memory);
}

void Terminal::addWakeFd(std::vector<int>& fds) const {
    // At its end, input would poll as ready for good and keep the sleep from lasting.
    if (keys_.reading()) fds.push_back(STDIN_FILENO);
}

}  // namespace skq::host
