/*
 * Shows the progress of the renders on the terminal, as a block of bars redrawn in place below
 * lines that stay. drawn_ holds the height of that block, and each drawing or message first erases
 * it through clear, so other output to the terminal in between would upset the count.
 */
#include "tools/render/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text/shown_text.h"

namespace skq::render {

namespace {

int terminalColumns() {
    winsize ws{};
    // Without a terminal, or below 40 columns, a width of 80 is assumed.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
    return 80;
}

}  // namespace

std::string clockText(double seconds) {
    // Rounded before the split, so 3599.6 gives 1:00:00 and not 59:60.
    const long s = std::lround(std::max(0.0, seconds));
    char b[32];
    if (s >= 3600)
        std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(b, sizeof b, "%ld:%02ld", s / 60, s % 60);
    return b;
}

void Progress::clear() {
    // Also needed because terminals take a move up by 0 as 1, which would erase a finished line.
    if (drawn_ == 0) return;
    // Up to the first bar, then clear from there to the end of the screen.
    std::printf("\x1b[%dA\r\x1b[J", drawn_);
    std::fflush(stdout);
    drawn_ = 0;
}

void Progress::draw(const std::vector<BarState>& bars) {
    if (!terminal()) return;
    clear();
    const int columns = terminalColumns();
    for (const auto& b : bars) {
        const std::string times =
            (b.position_s ? clockText(*b.position_s) : "-:--") + " / " + clockText(b.length_s);
        const int name_width = std::min<int>(28, columns / 3);
        std::string name = shownText(b.name, std::string::npos);
        if (int(name.size()) > name_width) name = name.substr(0, size_t(name_width - 1)) + "~";
        // At 80 columns and "0:05 / 3:20" the name gets 26 and the bar 35, a row of 76: a wrapped
        // row would break the count in drawn_.
        const int bar_width = std::max(10, columns - name_width - int(times.size()) - 8);
        const double position = b.position_s.value_or(0);
        const double part = b.length_s > 0 ? std::clamp(position / b.length_s, 0.0, 1.0) : 0;
        const int filled = int(part * bar_width);
        std::printf("%-*s [%s%s] %s\n", name_width, name.c_str(),
                    std::string(size_t(filled), '#').c_str(),
                    std::string(size_t(bar_width - filled), '.').c_str(), times.c_str());
    }
    drawn_ = int(bars.size());
    std::fflush(stdout);
}

void Progress::note(const std::string& line) {
    if (quiet_) return;
    clear();
    std::printf("%s\n", shownText(line, std::string::npos).c_str());
    std::fflush(stdout);
}

void Progress::failure(const std::string& line) {
    clear();
    // Earlier lines go out before the failure, although the streams differ.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", shownText(line, std::string::npos).c_str());
    std::fflush(stderr);
}

}  // namespace skq::render
