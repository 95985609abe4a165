// The terminal the program runs on: its raw mode, the keys typed on it and the text screen
// painted onto it.
#pragma once
#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <string>

#include "machine/host/clock.h"
#include "machine/keyboard.h"

namespace skq {
class Memory;
}

namespace skq::host {

// Standard input in raw mode without echo for as long as the object lives. Meanwhile a closed
// output pipe ends the program through the shutdown (instead of killing it with the terminal left
// raw), a continued program makes the terminal raw again, and a second termination signal puts
// the terminal back before the process ends at once.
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

  private:
    struct termios saved_ {};
    bool active_ = false;
    bool handlers_ = false;
    struct sigaction savedCont_ {};
    struct sigaction savedPipe_ {};
    bool pipeHandled_ = false;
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
    HostClock::time_point escapeSince_;
};

// Paints the cells of the text screen written since the last paint onto standard output, at most
// every PaintInterval.
class ScreenPainter {
  public:
    static constexpr auto PaintInterval = std::chrono::milliseconds(20);

    // Paint if the interval has passed since the last paint.
    void paintDue(Memory& memory);
    // Paint what is left now.
    void paintRest(Memory& memory);

  private:
    HostClock::time_point lastPaint_;
};

}  // namespace skq::host
