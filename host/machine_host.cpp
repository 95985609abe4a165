/*
 * Joins a machine to the process it runs in: machineHost bundles a signal adapter, a console
 * adapter and, for the real clock, a clock, and resetMachine hands the bundle over with the
 * configuration. The adapters pass their calls on to Terminal and to the process-wide Signals.
 * What they add is mostly the ending: the screen file and the last painting in finish, then
 * leaving by exit code or by signal.
 */
#include "host/machine_host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "host/clock.h"
#include "host/console.h"
#include "host/signals.h"
#include "host/terminal.h"

namespace skq::host {

namespace {

class TerminalConsole : public skq::Console {
  public:
    TerminalConsole(bool use_terminal, const std::string& term, std::string screen_file)
        : terminal_(use_terminal, term), screenFile_(std::move(screen_file)) {}

    int vprintf(const char* format, va_list args) override {
        return terminal_.console().vprintf(format, args);
    }
    void put(const std::string& text) override { terminal_.console().put(text); }
    void flush() override { terminal_.console().flush(); }
    bool failed() const override { return terminal_.console().failed(); }
    void paintDue(Memory& memory) override { terminal_.console().paintDue(memory); }
    // The rest is painted before restore, which ends the painting and gives the terminal its own
    // mode back.
    void finish(Memory& memory) override {
        if (!screenFile_.empty()) writeScreenFile(screenFile_, memory);
        terminal_.console().paintRest(memory);
        terminal_.restore();
    }
    void restore() override { terminal_.restore(); }
    void stop(const Memory& memory) override { terminal_.stop(memory); }
    void takeKeys(std::deque<uint8_t>& keys) override { terminal_.takeKeys(keys); }
    bool keysCanCome() const override { return terminal_.keysCanCome(); }
    // The largest duration goes in as the wish, so it comes back unchanged unless an ESC is held;
    // then the answer is at most 30 ms.
    std::chrono::nanoseconds longestWait() const override {
        return terminal_.limitWait(std::chrono::nanoseconds::max());
    }
    void addWakeFds(std::vector<int>& fds) const override { terminal_.addWakeFd(fds); }

  private:
    Terminal terminal_;
    std::string screenFile_;
};

class ProcessSignals : public HostProcess {
  public:
    int pendingSignal() const override { return signals_.pending(); }
    int wakeFd() const override { return signals_.wakeFd(); }
    bool takeStop() override { return signals_.takeStop(); }
    void ignoreInterrupt() override { signals_.ignoreInterrupt(); }
    // Prints here and not in the handler, where stdio must not be used.
    void notePolled() override {
        if (const char* note = signals_.takeInterrupt()) std::fprintf(stderr, "%s\n", note);
    }
    void shutdownBegun() override { Signals::shutdownBegun(); }
    void newRun() override { Signals::newRun(); }
    [[noreturn]] void endBySignal(int sig) override {
        // The shutdown has done what a core file would be wanted for; the status still tells.
        if (sig == SIGQUIT) {
            const struct rlimit none {};
            setrlimit(RLIMIT_CORE, &none);
        }
        // With the default action back, raise ends the process by the signal itself, which the
        // parent can see. _Exit is reached only if raise returns: SIGTERM (15) then gives 143.
        signal(sig, SIG_DFL);
        raise(sig);
        std::_Exit(128 + sig);
    }
    [[noreturn]] void end(int code) override {
#if defined(__SANITIZE_ADDRESS__)
        // _Exit skips the leak check that a sanitizer build makes at exit: make it here.
        __lsan_do_leak_check();
#endif
        std::_Exit(code);
    }

  private:
    Signals& signals_ = Signals::process();
};

}  // namespace

MachineHost machineHost(const MachineConfig& config, const std::string& term) {
    MachineHost host;
    host.process = std::make_unique<ProcessSignals>();  // installed before the terminal is raw
    // On the virtual clock host.clock stays null.
    if (config.clock == ClockKind::Real) host.clock = std::make_unique<RealClock>();
    host.console = std::make_unique<TerminalConsole>(config.use_terminal, term, config.screen_file);
    return host;
}

}  // namespace skq::host

namespace skq {

Machine& resetMachine(MachineConfig config, const std::string& term) {
    // Must come before config is moved from, as machineHost reads it.
    MachineHost host = host::machineHost(config, term);
    return resetMachine(std::move(config), std::move(host));
}

}  // namespace skq
