// Standard output as the console: the program's text, the text screen painted onto the terminal,
// and the screen written to a file at exit.
#pragma once
#include <cstdarg>
#include <string>

#include "machine/host/clock.h"

namespace skq {
class Memory;
}

namespace skq::host {

class Console {
  public:
    static constexpr auto PaintInterval = std::chrono::milliseconds(20);

    // painting: standard output is a terminal that shows the text screen; text is then flushed
    // as it is written, so that it and the painted cells arrive in order.
    explicit Console(bool painting) : painting_(painting) {}

    int vprintf(const char* format, va_list args);
    void put(const std::string& text);

    // Paint the cells written since the last paint, when PaintInterval has passed since then.
    void paintDue(Memory& memory);
    // Paint what is left now.
    void paintRest(Memory& memory);

  private:
    bool painting_;
    HostClock::time_point lastPaint_;
};

// The screen's characters and attributes into a file (SKQ_SCREEN); a line on standard error when
// it cannot be written.
void writeScreenFile(const std::string& path, const Memory& memory);

}  // namespace skq::host
