/*
 * Writes program text and painted screen cells through the same stdout buffer, which keeps them in
 * the order they were written. Periodic painting is limited by the time of the last paint.
 */
#include "machine/host/console.h"

#include <cstdio>
#include <fstream>

#include "machine/memory.h"
#include "machine/video.h"

namespace skq::host {

int Console::vprintf(const char* format, va_list args) {
    const int n = std::vfprintf(stdout, format, args);
    if (painting_) std::fflush(stdout);
    return n;
}

void Console::put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (painting_) std::fflush(stdout);
}

void Console::paintDue(Memory& memory) {
    if (!painting_) return;
    const auto now = HostClock::now();
    // Returning before takeDirtyCells leaves the cells noted for a later paint.
    if (now - lastPaint_ < PaintInterval) return;
    lastPaint_ = now;
    const std::string text = paintCells(memory, memory.takeDirtyCells());
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void Console::paintRest(Memory& memory) {
    if (!painting_) return;
    const std::string text = paintCells(memory, memory.takeDirtyCells());
    // Unlike paintDue, this does not flush, so the text may stay in the buffer until a later flush
    // or a normal exit.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeScreenFile(const std::string& path, const Memory& memory) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << screenDump(memory);
    if (!f) std::fprintf(stderr, "cannot write the screen to %s\n", path.c_str());
}

}  // namespace skq::host
