// The process's termination signals (SIGTERM, SIGHUP, SIGINT): their handler only records the
// signal and wakes the idle sleep through a pipe, so that the machine acts on it at its next poll
// point by running the shutdown.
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
    // Ctrl-C is ignored from now on.
    void ignoreInterrupt();

    // The handler itself, for other signals that should end the program the same way.
    static void record(int sig);
    // Changes of the terminal's size (SIGWINCH) are recorded, and wake the idle sleep, from now
    // until the object goes.
    void watchResize();
    // Whether the terminal's size changed since the last call.
    bool takeResize();

    // Async-signal-safe work done before a second signal ends the process at once (the terminal
    // put back); nullptr for none.
    static void setLastResort(void (*fn)());

  private:
    struct sigaction saved_[3]{};
    bool installed_[3] = {};
    struct sigaction savedResize_ {};
    bool resizeWatched_ = false;
};

}  // namespace skq::host
