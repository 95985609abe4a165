/*
 * Turns the character and attribute pairs in video memory into text, in two forms. screenDump
 * writes the whole screen as plain bytes and hex digits, while paintCells sends a terminal the
 * listed cells as UTF-8 with escape sequences. Both read guest memory without changing it or its
 * changed-cell flags.
 */
#include "machine/video.h"

#include <cstdio>

#include "machine/layout.h"
#include "machine/memory.h"

namespace skq {

namespace {

// The character is at the even offset and its attribute one byte after, so cell 80 has them at 160
// and 161.
constexpr FarPtr cellAt(int cell) {
    return FarPtr(layout::VideoSegment, uint16_t(cell * 2));
}

// Code page 437 as UTF-8, for the codes that are not plain ASCII.
constexpr const char* Cp437Low[32] = {" ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙",
                                      "♂", "♀", "♪", "♫", "☼", "►", "◄", "↕", "‼", "¶", "§",
                                      "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
// Indexed by code minus 0x80, so the order of the entries is the mapping itself.
constexpr const char* Cp437High[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ",
    "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ",
    "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕",
    "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦",
    "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐",
    "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩", "≡", "±",
    "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " "};

// The PC's colour numbers (blue is 1, red 4) in ANSI order (red is 1, blue 4).
constexpr int AnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

void appendGlyph(std::string& out, uint8_t c) {
    if (c < 0x20) {
        out += Cp437Low[c];
    } else if (c == 0x7F) {
        out += "⌂";
    } else if (c >= 0x80) {
        out += Cp437High[c - 0x80];
    } else {
        out.push_back(char(c));
    }
}

// Bits 0-2 are the foreground, bit 3 makes it bright (base 90 instead of 30), bits 4-6 are the
// background and bit 7 blinks. For 0x1E, colour 6 maps to 3 and gives 93, colour 1 maps to 4 and
// gives 44. The leading 0 resets the terminal first, so blinking does not carry over from the
// previous attribute.
std::string attributeColours(uint8_t a) {
    const int fg = AnsiColour[a & 7] + ((a & 8) ? 90 : 30);
    const int bg = AnsiColour[(a >> 4) & 7] + 40;
    char buf[32];
    std::snprintf(buf, sizeof buf, "\033[0;%d;%d%sm", fg, bg, (a & 0x80) ? ";5" : "");
    return buf;
}

std::string screenDump(const Memory& memory) {
    std::string out;
    const int cells = layout::ScreenColumns * layout::ScreenRows;
    // One character and two hex digits per cell, plus room for the newlines.
    out.reserve(size_t(cells) * 3 + 50);
    for (int i = 0; i < cells; ++i) {
        const uint8_t c = memory.read8(cellAt(i));
        // The byte goes out as its code page value, not as UTF-8, and NUL becomes a space.
        out.push_back(c == 0 ? ' ' : char(c));
        if (i % layout::ScreenColumns == layout::ScreenColumns - 1) out.push_back('\n');
    }
    static constexpr char Hex[] = "0123456789abcdef";
    for (int i = 0; i < cells; ++i) {
        const uint8_t a = memory.read8(cellAt(i) + 1);
        out.push_back(Hex[a >> 4]);
        out.push_back(Hex[a & 15]);
        if (i % layout::ScreenColumns == layout::ScreenColumns - 1) out.push_back('\n');
    }
    return out;
}

std::string paintCells(const Memory& memory, const std::vector<int>& cells) {
    if (cells.empty()) return {};
    std::string out = "\0337";  // save the cursor
    // No cell or attribute byte equals -1, so the first cell always sends a position and its
    // colours.
    int lastAttr = -1, nextCell = -1;
    char buf[48];
    for (int cell : cells) {
        // Moves the cursor only where the run of cells breaks. With 80 columns, cells 5, 6 and 80
        // need moves for 5 and 80, the latter to row 2, column 1, as terminal positions count from
        // 1.
        if (cell != nextCell) {
            std::snprintf(buf, sizeof buf, "\033[%d;%dH", cell / layout::ScreenColumns + 1,
                          cell % layout::ScreenColumns + 1);
            out += buf;
        }
        const uint8_t c = memory.read8(cellAt(cell));
        const uint8_t a = memory.read8(cellAt(cell) + 1);
        if (a != lastAttr) {
            out += attributeColours(a);
            lastAttr = a;
        }
        appendGlyph(out, c);
        // The terminal moves on by itself, except past the end of a row.
        nextCell = (cell % layout::ScreenColumns == layout::ScreenColumns - 1) ? -1 : cell + 1;
    }
    out += "\033[0m\0338";  // default colours, cursor back
    return out;
}

}  // namespace skq
