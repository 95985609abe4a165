// What the machine is handed by the host that runs it: the host's clock, the console (the
// program's text, the screen shown, the keys typed) and the process (its termination signals and
// its end). The machine model owns none of them, so that a test hands it virtual ones and guest
// code reaches no host code through it.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace skq {

class Memory;

// Host time, by which the real clock paces the machine.
class HostClock {
  public:
    virtual ~HostClock() = default;
    // Host time in timer input counts since the clock started.
    virtual uint64_t now() const = 0;
    // Sleeps until now() has reached deadline_counts, but no longer than longest from the start
    // of the sleep, and no longer than until one of fds is readable or a signal arrives.
    virtual void sleepUntil(uint64_t deadline_counts, std::chrono::nanoseconds longest,
                            const std::vector<int>& fds) = 0;
};

// Host time that moves only as the machine moves it (the virtual clock): waiting takes none.
class VirtualClock : public HostClock {
  public:
    uint64_t now() const override { return now_; }
    void sleepUntil(uint64_t deadline_counts, std::chrono::nanoseconds,
                    const std::vector<int>&) override {
        now_ = std::max(now_, deadline_counts);
    }
    // Machine time that passed, and the host time it stands for with it.
    void pass(uint64_t counts) { now_ += counts; }

  private:
    uint64_t now_ = 0;
};

// The console: standard output for the program's text, the text screen shown where it can be,
// the keys typed.
class Console {
  public:
    virtual ~Console() = default;
    virtual int vprintf(const char* format, va_list args) = 0;
    virtual void put(const std::string& text) = 0;
    // Write out what is still held.
    virtual void flush() = 0;
    // Text could not be written (a full disk, a closed pipe): the rest of it is lost.
    virtual bool failed() const = 0;
    // Show the screen cells written since the last time, when it is time to.
    virtual void paintDue(Memory& memory) = 0;
    // The shutdown: the screen shown and kept as it is at the end, the terminal given back.
    virtual void finish(Memory& memory) = 0;
    // The terminal given back (the machine goes).
    virtual void restore() = 0;
    // The program is stopped (Ctrl+Z) until the process is continued.
    virtual void stop(const Memory& memory) = 0;

    // Move the keys typed into keys.
    virtual void takeKeys(std::deque<uint8_t>& keys) = 0;
    // Whether keys can still be typed.
    virtual bool keysCanCome() const = 0;
    // How long an idle sleep may last at most, for a key to be decided in time.
    virtual std::chrono::nanoseconds longestWait() const = 0;
    // What is readable when a key has been typed.
    virtual void addWakeFds(std::vector<int>& fds) const = 0;
};

// The process the machine runs in: the signals that end it or stop it, and its end.
class HostProcess {
  public:
    virtual ~HostProcess() = default;
    // The termination signal received and not acted on yet, or 0.
    virtual int pendingSignal() const = 0;
    // Readable once a signal has arrived; -1 for none.
    virtual int wakeFd() const = 0;
    // Whether a stop (Ctrl+Z) was asked for since the last call.
    virtual bool takeStop() = 0;
    // Ctrl-C is ignored from now on.
    virtual void ignoreInterrupt() = 0;
    // Called at every poll point, in the machine's thread: what the host notes on standard
    // error of the signals the program does not see (a Ctrl-C it ignores).
    virtual void notePolled() {}
    // The shutdown has begun: a further signal waits for it to finish.
    virtual void shutdownBegun() = 0;
    // A new machine runs: signals act as before again.
    virtual void newRun() = 0;
    // The shutdown is done: end the process as the signal would have ended it.
    [[noreturn]] virtual void endBySignal(int sig) = 0;
    // The shutdown is done: end the process with this status.
    [[noreturn]] virtual void end(int code) = 0;
};

// What a machine is handed. The clock may be left out on the virtual clock (the machine then
// keeps one of its own); the console and the process never.
struct MachineHost {
    std::unique_ptr<HostClock> clock;
    std::unique_ptr<Console> console;
    std::unique_ptr<HostProcess> process;
};

}  // namespace skq
