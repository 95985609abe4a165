// The process's termination signals (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM): their handler only records the signal and wakes the idle sleep through a pipe, so
// that the machine acts on it at its next poll point by running the shutdown. Once the shutdown
// has begun, further signals wait for it to finish. SIGPIPE and SIGXFSZ are ignored meanwhile: a
// closed standard output or device pipe, or a file grown to the size limit (ulimit -f), is a
// write error of its writer (EPIPE, EFBIG), not the end of the process.
#pragma once
#include <signal.h>

namespace skq::host {

class Signals {
  public:
    // The process's one instance, made (and the handlers installed) on first use.
    static Signals& process();

    // Installs the handlers, except for a signal the parent chose to ignore, and opens the wake
    // pipe; the destructor puts the earlier handlers back and closes the pipe.
    Signals();
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // The signal received and not acted on yet, or 0.
    int pending() const;
    // Readable once a signal has arrived; -1 when the pipe could not be made.
    int wakeFd() const;
    // Empty the wake pipe after a sleep that it may have ended.
    void drain();
    // Ctrl-C is ignored from now on. With an interrupt note set, a Ctrl-C is still noticed
    // (takeInterrupt), unless the parent chose to ignore it.
    void ignoreInterrupt();
    // The line said on standard error at the first Ctrl-C that ignoreInterrupt ignores
    // ("tuneplay: Ctrl+C does not stop the player: ESC stops it"); nullptr for none. The text
    // must outlive the process's signals.
    static void setInterruptNote(const char* line);
    // The note, the first time a Ctrl-C ignored since ignoreInterrupt is taken; nullptr otherwise.
    const char* takeInterrupt();

    // The shutdown has begun: from now on a signal is only noted, never ends the process early.
    static void shutdownBegun();
    // A new machine runs in the same process (in-process runs): signals act as before again.
    static void newRun();

    // The handler itself, for other signals that should end the program the same way.
    static void record(int sig);
    // Changes of the terminal's size (SIGWINCH) are recorded, and wake the idle sleep, from now
    // until the object goes.
    void watchResize();
    // Whether the terminal's size changed since the last call.
    bool takeResize();

    // Ctrl+Z (SIGTSTP) is recorded, and wakes the idle sleep, from now until the object goes,
    // unless the parent ignores it; the machine stops at its next poll point (stopNow), once it
    // has put the terminal back.
    void watchStop();
    // Whether a stop was asked for since the last call.
    bool takeStop();
    // Stop as SIGTSTP does; returns when the process is continued.
    static void stopNow();

    // Async-signal-safe work done before a second signal ends the process at once (the terminal
    // put back); nullptr for none.
    static void setLastResort(void (*fn)());

  private:
    static constexpr int HandledCount = 7;
    struct sigaction saved_[HandledCount] {};
    bool installed_[HandledCount] = {};
    struct sigaction savedPipe_ {};
    bool pipeIgnored_ = false;
    struct sigaction savedFileSize_ {};
    bool fileSizeIgnored_ = false;
    struct sigaction savedResize_ {};
    bool resizeWatched_ = false;
    struct sigaction savedStop_ {};
    bool stopWatched_ = false;
};

}  // namespace skq::host
