// The colour text screen at B800:0000: painting written cells onto a terminal, and the
// SKQ_SCREEN dump of characters and attributes at exit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace skq {

class Memory;

// 25 lines of 80 characters (code 0 as a blank), then 25 lines of 80 attribute bytes as two
// lower-case hex digits each.
std::string screenDump(const Memory& memory);

// Terminal text that paints the given cells (0 .. 1999) at their row and column with their
// colours and puts the cursor back where it was. Empty when there are no cells.
std::string paintCells(const Memory& memory, const std::vector<int>& cells);

// One cell's character as UTF-8 (code page 437), and its attribute as the terminal text that
// selects those colours.
void appendGlyph(std::string& out, uint8_t c);
std::string attributeColours(uint8_t attribute);

}  // namespace skq
