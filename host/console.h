// Standard output as the console: the program's text, the status rows of the text screen kept at
// the bottom of the terminal, and the screen written to a file at exit.
#pragma once
#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/clock.h"
#include "machine/layout.h"

namespace skq {
class Memory;
}

namespace skq::host {

// The terminal's size in character cells.
struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

// The size of the terminal on standard output; 80 x 24 where it reports none.
TerminalSize terminalSize();

// The bottom rows of the terminal showing rows of the text screen (the status rows), under a
// scroll region that holds the program's text, so that the text scrolls above them and the
// status never reaches the scrollback. Set when made; when it goes, the scroll region is the
// whole terminal again, its rows are blank and the cursor is back in the text.
//
// It takes at most half of the terminal's rows (the first status rows in screen order when there
// are more) and the columns that the terminal has.
class StatusRegion {
  public:
    // rows: the screen rows to show, in screen order.
    StatusRegion(std::FILE* out, TerminalSize size, std::vector<int> rows, const Memory& memory);
    ~StatusRegion();
    StatusRegion(const StatusRegion&) = delete;
    StatusRegion& operator=(const StatusRegion&) = delete;

    // More status rows (all of them, in screen order): the scroll region shrinks to make room.
    void setRows(std::vector<int> rows, const Memory& memory);
    // The terminal has a new size (its scroll region whole again): set the region up anew.
    void resize(TerminalSize size, const Memory& memory);
    // Paint these cells (0 .. 1999) where they are shown; cells of other rows are left out.
    void paint(const std::vector<int>& cells, const Memory& memory);
    // Take the region down for a while (the program is stopped); resize() puts it back.
    void takeDown();
    // Take the region down when the terminal's size is no longer known: the scroll region whole
    // and everything below the cursor erased, which holds whatever size the terminal has now.
    // resize() puts it back.
    void lift();
    bool up() const { return up_; }

  private:
    int shownRows() const;
    int firstTerminalRow() const { return size_.rows - shownRows() + 1; }
    // Scroll the text up where needed to make room for grow more rows below it and set the
    // scroll region above the rows shown.
    void makeRoom(std::string& out, int grow) const;
    void paintAll(std::string& out, const Memory& memory) const;
    void emit(const std::string& text) const;
    // What takes the region down: the whole scroll region, the rows shown blank.
    std::string teardown() const;
    // That text, kept where the last-resort exit reaches it.
    void keepTeardown() const;

    std::FILE* out_;
    TerminalSize size_;
    std::vector<int> rows_;
    bool up_ = true;
};

// Take the status region down from a signal handler, when the process must end at once.
// Async-signal-safe; does nothing when there is no region.
void tearDownStatusRegionNow();

class Console {
  public:
    static constexpr auto PaintInterval = std::chrono::milliseconds(20);
    // After a new size the region stays down until the size has held this long: a window being
    // dragged sends sizes faster than the terminal shows what was painted for each.
    static constexpr auto ResizeSettle = std::chrono::milliseconds(100);

    // interactive: standard output is a terminal; text is then flushed as it is written, so
    // that it and the painted cells arrive in order. paint: show the status rows on it.
    Console(bool interactive, bool paint);

    int vprintf(const char* format, va_list args);
    void put(const std::string& text);
    // Write out what standard output still holds (the shutdown).
    void flush();
    // Standard output could not take the program's text (a full disk, a closed pipe): the rest of
    // it is lost. Said once on standard error when first seen.
    bool failed() const { return failed_; }

    // Paint the cells written since the last paint, when PaintInterval has passed since then.
    void paintDue(Memory& memory);
    // Paint what is left now.
    void paintRest(Memory& memory);
    // Take the status region down and paint no more.
    void endPainting();
    // The program stops: the status region is taken down, and put back where the cursor is when
    // it goes on.
    void suspend();
    void resume(const Memory& memory);

  private:
    void paint(Memory& memory);
    void checkWritten();
    // A new size since the last look: the region comes down at once, before any more text can
    // scroll rows painted for the old size into it.
    void noticeResize();

    bool interactive_;
    bool paint_;
    bool failed_ = false;
    MonotonicClock::time_point lastPaint_;
    std::array<bool, layout::ScreenRows> written_{};  // rows that a program ever wrote
    std::unique_ptr<StatusRegion> region_;
    bool settling_ = false;
    MonotonicClock::time_point settledAt_;
};

// Standard output flushed and checked: false when a write to it failed since the last check (a
// full disk, a closed descriptor), with one line "name: cannot write to standard output" on
// standard error. Every program's end goes through it, so that output that was lost never
// ends with 0.
[[nodiscard]] bool standardOutputWritten(const char* name);

// The screen's characters and attributes into a file (SKQ_SCREEN); a line on standard error when
// it cannot be written.
void writeScreenFile(const std::string& path, const Memory& memory);

}  // namespace skq::host
