/*
 * Sends the program's text to standard output and mirrors written rows of the text screen at the
 * bottom of the terminal. Console takes the dirty cells from Memory, remembers which rows were
 * ever touched and creates a StatusRegion at the first one; the region turns cells into escape
 * sequences on the same stream as the text. A new size or a stop takes the region down, and
 * resize() sets it up again from memory. A prepared teardown text serves an exit from a signal
 * handler.
 */
#include "host/console.h"

#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "host/signals.h"
#include "machine/memory.h"
#include "machine/video.h"

namespace skq::host {

namespace {

constexpr int Columns = layout::ScreenColumns;

// Terminal control text. The scroll region's bottom margin keeps the program's text above the
// status rows; index (ESC D) moves the cursor down and scrolls at the bottom margin without
// losing its column.
constexpr const char* SaveCursor = "\0337";
constexpr const char* RestoreCursor = "\0338";
constexpr const char* Index = "\033D";
constexpr const char* WholeScrollRegion = "\033[r";
constexpr const char* DefaultColours = "\033[0m";
constexpr const char* EraseLineRight = "\033[K";
constexpr const char* EraseScreenBelow = "\033[J";

std::string cursorTo(int row, int column) {
    return "\033[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// A cell is two bytes, the character and then its attribute: cell 240 (row 3, column 0) lies at
// offset 480, or 0x01E0.
FarPtr cellAt(int cell) {
    return FarPtr(layout::VideoSegment, uint16_t(cell * 2));
}

// The last-resort copy of what takes the region down; length 0 while there is no region or while
// the text is being replaced.
char teardownText[64];
volatile sig_atomic_t teardownLength = 0;

}  // namespace

TerminalSize terminalSize() {
    TerminalSize size;
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        // Each dimension is checked by itself, so one reported as zero keeps its default while the
        // other is taken.
        if (ws.ws_col > 0) size.columns = ws.ws_col;
        if (ws.ws_row > 0) size.rows = ws.ws_row;
    }
    return size;
}

void tearDownStatusRegionNow() {
    const sig_atomic_t n = teardownLength;
    if (n > 0) [[maybe_unused]]
        auto r = write(STDOUT_FILENO, teardownText, size_t(n));
}

StatusRegion::StatusRegion(std::FILE* out, TerminalSize size, std::vector<int> rows,
                           const Memory& memory)
    : out_(out), size_(size), rows_(std::move(rows)) {
    std::string text;
    makeRoom(text, shownRows());
    paintAll(text, memory);
    emit(text);
    keepTeardown();
}

StatusRegion::~StatusRegion() {
    takeDown();
}

void StatusRegion::takeDown() {
    if (!up_) return;
    up_ = false;
    teardownLength = 0;
    emit(teardown());
}

void StatusRegion::lift() {
    if (!up_) return;
    up_ = false;
    teardownLength = 0;
    // Setting the scroll region moves the cursor home, hence the save and restore around it. The
    // erase has to follow the restore, since it starts at the cursor.
    emit(std::string(SaveCursor) + WholeScrollRegion + RestoreCursor + DefaultColours +
         EraseScreenBelow);
}

std::string StatusRegion::teardown() const {
    std::string text = SaveCursor;
    text += WholeScrollRegion;
    if (shownRows() > 0)
        text += cursorTo(firstTerminalRow(), 1) + DefaultColours + EraseScreenBelow;
    return text + RestoreCursor;
}

void StatusRegion::keepTeardown() const {
    teardownLength = 0;
    const std::string text = teardown();
    // A text that does not fit leaves the length at 0, so a handler writes nothing rather than
    // half an escape sequence. With 4 rows shown on a 24-row terminal the text takes 21 bytes.
    if (text.size() > sizeof teardownText) return;
    std::memcpy(teardownText, text.data(), text.size());
    teardownLength = sig_atomic_t(text.size());
}

int StatusRegion::shownRows() const {
    // A 24-row terminal gives up at most 12 rows. A one-row terminal shows none, and then makeRoom
    // and paintAll add nothing.
    return std::min(int(rows_.size()), size_.rows / 2);
}

void StatusRegion::makeRoom(std::string& out, int grow) const {
    if (shownRows() == 0) return;
    // Move down as many lines as the region grows, scrolling the text where the cursor would
    // pass the margin, then come back up by as many: the cursor stays on its text.
    for (int i = 0; i < grow; ++i) out += Index;
    out += SaveCursor;
    out += "\033[1;" + std::to_string(size_.rows - shownRows()) + "r";
    out += RestoreCursor;
    if (grow > 0) out += "\033[" + std::to_string(grow) + "A";
}

void StatusRegion::setRows(std::vector<int> rows, const Memory& memory) {
    const int before = shownRows();
    rows_ = std::move(rows);
    // While the region is down only the list changes; resize() paints the new rows later.
    if (!up_) return;
    std::string text;
    // At the half-screen limit the count stays the same and the margin stands, but everything is
    // still repainted: a new row earlier in screen order pushes the last one shown out.
    if (shownRows() != before) makeRoom(text, shownRows() - before);
    paintAll(text, memory);
    emit(text);
    keepTeardown();
}

void StatusRegion::resize(TerminalSize size, const Memory& memory) {
    size_ = size;
    up_ = true;
    // What was shown before lies below the cursor, wherever the terminal moved it.
    std::string text = EraseScreenBelow;
    // The scroll region was made whole when the region came down, so all the rows shown count as
    // growth.
    makeRoom(text, shownRows());
    paintAll(text, memory);
    emit(text);
    keepTeardown();
}

void StatusRegion::paintAll(std::string& out, const Memory& memory) const {
    const int shown = shownRows();
    if (shown == 0) return;
    const int columns = std::min(Columns, size_.columns);
    out += SaveCursor;
    for (int i = 0; i < shown; ++i) {
        out += cursorTo(firstTerminalRow() + i, 1);
        out += DefaultColours;
        out += EraseLineRight;
        // -1 equals neither an attribute (0 to 255) nor the 0x100 of a blank cell, so the first
        // cell of a row always sends its colours. This is needed because each row starts from the
        // default ones.
        int lastAttr = -1;
        for (int column = 0; column < columns; ++column) {
            const int cell = rows_[size_t(i)] * Columns + column;
            const uint8_t c = memory.read8(cellAt(cell));
            const uint8_t a = memory.read8(cellAt(cell) + 1);
            // A cell never written (code and attribute 0) shows as the terminal's own blank.
            const int attr = (c == 0 && a == 0) ? 0x100 : a;
            if (attr != lastAttr) {
                out += attr == 0x100 ? DefaultColours : attributeColours(a);
                lastAttr = attr;
            }
            appendGlyph(out, c);
        }
    }
    out += DefaultColours;
    out += RestoreCursor;
}

void StatusRegion::paint(const std::vector<int>& cells, const Memory& memory) {
    if (!up_) return;
    const int shown = shownRows();
    const int columns = std::min(Columns, size_.columns);
    std::string out;
    int lastAttr = -1, nextCell = -1;
    for (int cell : cells) {
        const int column = cell % Columns;
        // The search ends at the rows shown, so cells of rows cut off by the half-screen limit are
        // skipped like those of unlisted rows.
        const auto at = std::find(rows_.begin(), rows_.begin() + shown, cell / Columns);
        if (column >= columns || at == rows_.begin() + shown) continue;
        // The cursor is saved only once a visible cell turns up; an empty text then means there is
        // nothing to send.
        if (out.empty()) out = SaveCursor;
        if (cell != nextCell)
            out += cursorTo(firstTerminalRow() + int(at - rows_.begin()), column + 1);
        const uint8_t c = memory.read8(cellAt(cell));
        const uint8_t a = memory.read8(cellAt(cell) + 1);
        const int attr = (c == 0 && a == 0) ? 0x100 : a;
        if (attr != lastAttr) {
            out += attr == 0x100 ? DefaultColours : attributeColours(a);
            lastAttr = attr;
        }
        appendGlyph(out, c);
        // Neighbouring cells share one cursor move: 240, 241 and 242 need it only before 240.
        // After the last column -1 forces a new move, because the terminal's cursor does not step
        // on to the next row there.
        nextCell = column + 1 < columns ? cell + 1 : -1;
    }
    if (out.empty()) return;
    out += DefaultColours;
    out += RestoreCursor;
    emit(out);
}

void StatusRegion::emit(const std::string& text) const {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

bool standardOutputWritten(const char* name) {
    // The flush finds text that cannot be written now; the error flag tells of an earlier write
    // that failed, even when the buffer is already empty.
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", name);
        std::clearerr(stdout);
    }
    return written;
}

Console::Console(bool interactive, bool paint) : interactive_(interactive), paint_(paint) {
    // A machine made again in the same process starts with no error of an earlier one's text.
    std::clearerr(stdout);
}

int Console::vprintf(const char* format, va_list args) {
    noticeResize();
    const int n = std::vfprintf(stdout, format, args);
    if (interactive_) std::fflush(stdout);
    checkWritten();
    return n;
}

void Console::put(const std::string& text) {
    noticeResize();
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (interactive_) std::fflush(stdout);
    checkWritten();
}

void Console::flush() {
    std::fflush(stdout);
    checkWritten();
}

void Console::checkWritten() {
    if (failed_ || !std::ferror(stdout)) return;
    failed_ = true;
    std::fprintf(stderr, "%s: cannot write to standard output\n", program_invocation_short_name);
}

void Console::paintDue(Memory& memory) {
    if (!paint_) return;
    const auto now = MonotonicClock::now();
    if (now - lastPaint_ < PaintInterval) return;
    lastPaint_ = now;
    paint(memory);
}

// This skips the interval only: while a new size is settling, paint() still holds the rows back.
void Console::paintRest(Memory& memory) {
    if (paint_) paint(memory);
}

void Console::endPainting() {
    region_.reset();
    paint_ = false;
}

void Console::suspend() {
    if (region_) region_->takeDown();
    std::fflush(stdout);
}

void Console::resume(const Memory& memory) {
    // The shell wrote below the text meanwhile: the region is set up anew from the cursor.
    if (region_) region_->resize(terminalSize(), memory);
}

void Console::noticeResize() {
    // Without a region the notice of a new size is not taken.
    if (!region_ || !Signals::process().takeResize()) return;
    std::fflush(stdout);
    region_->lift();
    settling_ = true;
    // Each further size starts the wait again: sizes noticed at 0 and 60 ms bring the region back
    // no earlier than 160 ms.
    settledAt_ = MonotonicClock::now() + ResizeSettle;
}

void Console::paint(Memory& memory) {
    // Cells taken while the region is down need not be kept, since resize() repaints whole rows
    // from memory.
    const std::vector<int> cells = memory.takeDirtyCells();
    bool newRows = false;
    for (int cell : cells) {
        bool& w = written_[size_t(cell / Columns)];
        // The flag has to be read before it is set below. It is never cleared, so the list of rows
        // only grows.
        newRows = newRows || !w;
        w = true;
    }
    if (!newRows && !region_) return;
    std::vector<int> rows;
    for (int r = 0; r < layout::ScreenRows; ++r) {
        if (written_[size_t(r)]) rows.push_back(r);
    }
    if (!region_) {
        // Watching starts before the size is read, so a change between the two is still noticed.
        Signals::process().watchResize();
        std::fflush(stdout);
        region_ = std::make_unique<StatusRegion>(stdout, terminalSize(), std::move(rows), memory);
        return;
    }
    noticeResize();
    // setRows() repaints every shown row, which is why the cells are painted singly only when no
    // row is new.
    if (newRows) region_->setRows(std::move(rows), memory);
    if (settling_) {
        if (MonotonicClock::now() < settledAt_) return;
        settling_ = false;
        region_->resize(terminalSize(), memory);
    } else if (!newRows) {
        region_->paint(cells, memory);
    }
}

void writeScreenFile(const std::string& path, const Memory& memory) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << screenDump(memory);
    // One check covers both a failed open and a failed write, since a stream that did not open
    // stays in its failed state.
    if (!f) std::fprintf(stderr, "cannot write the screen to %s\n", path.c_str());
}

}  // namespace skq::host
