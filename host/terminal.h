// The terminal the program runs on: its raw mode, the keys typed on it and the console.
#pragma once
#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/console.h"
#include "machine/keyboard.h"

namespace skq::host {

// Standard input in raw mode without echo for as long as the object lives. Meanwhile a continued
// program makes the terminal raw again.
class RawTerminal {
  public:
    RawTerminal();
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    // Put the terminal's own mode back now (the shutdown); the signal handlers stay until the
    // object goes.
    void restore();
    bool active() const { return active_; }
    // The terminal's own mode while the program is stopped, raw again when it goes on.
    void suspend();
    void resume();

  private:
    struct termios saved_ {};
    bool active_ = false;
    bool handlers_ = false;
    struct sigaction savedCont_ {};
};

// Keys typed on the terminal, read without waiting and decoded into DOS key bytes. A lone ESC
// becomes a key once no more bytes have followed it for a short while.
class TerminalKeys {
  public:
    static constexpr auto LoneEscapeWait = std::chrono::milliseconds(30);

    explicit TerminalKeys(bool reading) : reading_(reading) {}
    // Whether standard input is still read (not at its end).
    bool reading() const { return reading_; }
    // Move what has been typed into keys.
    void take(std::deque<uint8_t>& keys);
    // How long the idle sleep may last at most for a held ESC to be decided in time.
    std::chrono::nanoseconds limitWait(std::chrono::nanoseconds wait) const;

  private:
    bool reading_;
    KeyDecoder decoder_;
    MonotonicClock::time_point escapeSince_;
};

// The terminal as the machine uses it: raw mode and key input when standard input is a terminal,
// the status rows of the screen shown at its bottom when standard output is one that can show
// them (TERM names a terminal other than "dumb"). A second termination signal puts the terminal
// back before the process ends at once.
class Terminal {
  public:
    // use: whether to use the terminal at all (tests say no); term: the terminal's type (TERM).
    Terminal(bool use, const std::string& term);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Move what has been typed into keys.
    void takeKeys(std::deque<uint8_t>& keys) { keys_.take(keys); }
    std::chrono::nanoseconds limitWait(std::chrono::nanoseconds wait) const {
        return keys_.limitWait(wait);
    }
    // Whether keys can still be typed (standard input is a terminal not at its end).
    bool keysCanCome() const { return keys_.reading(); }
    // Standard input, while keys are read from it.
    void addWakeFd(std::vector<int>& fds) const;
    Console& console() { return console_; }
    const Console& console() const { return console_; }
    // Take the status rows down and put the terminal's own mode back (the shutdown).
    void restore();
    // Ctrl+Z: the status rows taken down and the terminal's own mode back, the process stopped;
    // when it is continued, raw mode and the status rows are put back.
    void stop(const Memory& memory);

  private:
    std::unique_ptr<RawTerminal> raw_;
    TerminalKeys keys_{false};
    Console console_;
};

}  // namespace skq::host
