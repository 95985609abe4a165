/*
 * Turns asynchronous signals into flags that ordinary code polls. The handlers for termination,
 * resize and stop also write a byte to a non-blocking pipe, so that a sleep watching its read end
 * wakes. The Signals object installs the handlers and keeps the earlier ones for its destructor,
 * while the take calls read a flag and clear it. A second termination signal before shutdownBegun
 * bypasses the polling and ends the process from within the handler.
 */
#include "host/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>

namespace skq::host {

namespace {

// The position here is also the index into saved_ and installed_, so a new signal needs
// HandledCount raised too.
constexpr int Handled[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// What the handler reaches: plain process-wide values, as a signal handler needs.
volatile sig_atomic_t pendingSignal = 0;
volatile sig_atomic_t shuttingDown = 0;
int wakePipe[2] = {-1, -1};
void (*volatile lastResort)() = nullptr;
volatile sig_atomic_t resized = 0;
volatile sig_atomic_t stopAsked = 0;
volatile sig_atomic_t interrupted = 0;
const char* interruptNote = nullptr;
bool interruptNoted = false;  // said once in the process

// Called from handlers, so it uses only write. A full pipe makes the write fail, which loses
// nothing: the read end is readable already.
void wake() {
    if (wakePipe[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto r = write(wakePipe[1], &b, 1);
    }
}

// errno is put back because the handler may run between a failed call and the caller's look at
// errno.
void onResize(int) {
    const int savedErrno = errno;
    resized = 1;
    wake();
    errno = savedErrno;
}

void onStop(int) {
    const int savedErrno = errno;
    stopAsked = 1;
    wake();
    errno = savedErrno;
}

// Does not wake the sleep: the note can wait until the next poll.
void onInterrupt(int) {
    interrupted = 1;
}

// saved takes the earlier action; stopNow passes nullptr, so that savedStop_ keeps the one from
// before watchStop.
void installStop(struct sigaction* saved) {
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, saved);
}

}  // namespace

Signals& Signals::process() {
    static Signals signals;
    return signals;
}

Signals::Signals() {
    static_assert(std::size(Handled) == HandledCount);
    if (pipe(wakePipe) == 0) {
        for (int fd : wakePipe) {
            // Non-blocking at both ends: drain must stop at an empty pipe, and a handler must not
            // hang on a full one.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // Without SA_RESTART, unlike the other handlers here, so a termination signal can break off a
    // blocking call with EINTR.
    struct sigaction sa {};
    sa.sa_handler = record;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < HandledCount; ++i) {
        sigaction(Handled[i], nullptr, &saved_[i]);
        if (saved_[i].sa_handler == SIG_IGN) continue;  // keep a signal the parent ignores
        // A signal that a host of the machine already handles for itself (a fuzzer's timer)
        // stays its own; a program started afresh has none.
        const bool hostOwn =
            Handled[i] == SIGUSR1 || Handled[i] == SIGUSR2 || Handled[i] == SIGALRM;
        if (hostOwn && saved_[i].sa_handler != SIG_DFL) continue;
        sigaction(Handled[i], &sa, nullptr);
        installed_[i] = true;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    pipeIgnored_ = sigaction(SIGPIPE, &ignore, &savedPipe_) == 0;
    fileSizeIgnored_ = sigaction(SIGXFSZ, &ignore, &savedFileSize_) == 0;
}

// The handlers go before the pipe is closed, so that none of them writes to a closed descriptor.
// The flags leave alone what was never installed.
Signals::~Signals() {
    if (resizeWatched_) sigaction(SIGWINCH, &savedResize_, nullptr);
    if (stopWatched_) sigaction(SIGTSTP, &savedStop_, nullptr);
    if (pipeIgnored_) sigaction(SIGPIPE, &savedPipe_, nullptr);
    if (fileSizeIgnored_) sigaction(SIGXFSZ, &savedFileSize_, nullptr);
    for (int i = 0; i < HandledCount; ++i) {
        if (installed_[i]) sigaction(Handled[i], &saved_[i], nullptr);
    }
    for (int& fd : wakePipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int Signals::pending() const {
    return pendingSignal;
}

int Signals::wakeFd() const {
    return wakePipe[0];
}

void Signals::drain() {
    char buf[64];
    while (wakePipe[0] >= 0 && read(wakePipe[0], buf, sizeof buf) > 0) {
    }
}

// The note must be set before this call, as it decides between onInterrupt and plain SIG_IGN.
// Either way SIGINT no longer reaches record.
void Signals::ignoreInterrupt() {
    struct sigaction old {};
    if (interruptNote && sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        return;
    }
    signal(SIGINT, SIG_IGN);
}

void Signals::setInterruptNote(const char* line) {
    interruptNote = line;
}

const char* Signals::takeInterrupt() {
    if (!interrupted) return nullptr;
    // Cleared even when the note has been said already, so later presses are taken silently.
    interrupted = 0;
    if (interruptNoted) return nullptr;
    interruptNoted = true;
    return interruptNote;
}

void Signals::shutdownBegun() {
    shuttingDown = 1;
}

void Signals::newRun() {
    shuttingDown = 0;
}

// SIGTERM followed by SIGINT before the shutdown has begun: the first sets pendingSignal to 15,
// the second runs the last resort and exits with 128 + 2 = 130. Once shuttingDown is set, the
// second only writes to the pipe and 15 stays pending.
void Signals::record(int sig) {
    const int savedErrno = errno;
    if (pendingSignal != 0 && !shuttingDown) {
        // A second signal before the first was acted on: the program is stuck; leave now.
        if (auto fn = lastResort) fn();
        _exit(128 + sig);
    }
    if (pendingSignal == 0) pendingSignal = sig;
    if (wakePipe[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] auto r = write(wakePipe[1], &b, 1);
    }
    errno = savedErrno;
}

void Signals::watchResize() {
    if (resizeWatched_) return;
    struct sigaction sa {};
    sa.sa_handler = onResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    resizeWatched_ = sigaction(SIGWINCH, &sa, &savedResize_) == 0;
}

bool Signals::takeResize() {
    if (!resized) return false;
    // Several changes since the last call count as one.
    resized = 0;
    return true;
}

void Signals::watchStop() {
    if (stopWatched_) return;
    struct sigaction old {};
    if (sigaction(SIGTSTP, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    installStop(&savedStop_);
    stopWatched_ = true;
}

bool Signals::takeStop() {
    if (!stopAsked) return false;
    stopAsked = 0;
    return true;
}

void Signals::stopNow() {
    // The default action must be back first, or raise would only run onStop again.
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);  // stops here until SIGCONT (a process group with no shell to continue it
                     // is not stopped at all)
    installStop(nullptr);
}

void Signals::setLastResort(void (*fn)()) {
    lastResort = fn;
}

}  // namespace skq::host
