// What the kit's two DOS programs share: the number syntax of option values, the echo of a
// command-line text, the banner and the one way out through the machine.
#pragma once
#include <cstdint>
#include <string>

namespace skq::frame {

// How a program tells the "x" that starts a hexadecimal number.
enum class HexMark {
    Letter,      // 'x' or 'X'
    FoldedCase,  // any character that gives 'X' with bit 5 cleared (the character AND 5Fh)
};

// An option value: a leading "-" negates, "0x" starts hexadecimal, a 0 followed by a digit
// octal, otherwise decimal. Text without a number gives orig, which a "-" negates too. The
// conversions are those of formatted input: leading white space and a sign are accepted, the
// longest run of digits is taken and the rest ignored; the value wraps to 32 bits.
int32_t GetValue(const char* s, int32_t orig, HexMark mark);

// A name or option text from the command line as the programs echo it: control bytes as
// \xHH (an escape sequence would act on the terminal), at most 80 characters, then "...".
std::string Shown(const char* text);

// The rights notice of every banner, as the LICENSE file gives them.
inline constexpr const char* RightsNotice =
    "Copyright (C) 2026 The SKQ audio kit developers. MIT licence, no warranty.";

// A program of the kit: what its banner says and what its exit undoes.
struct Program {
    const char* title;    // "TALMO SKQ <title>, <version>"
    int16_t version;      // major number in the high byte
    void (*closeDown)();  // run first by Exit, or null
};

// An empty line, "TALMO SKQ <title>, %02x.%02x" with the version's high and low byte, the
// rights notice, an empty line.
void PrintBanner(const Program& program);

// The program's one way out: its close-down, then the machine's exit with code (-1 ends as 255).
[[noreturn]] void Exit(const Program& program, int16_t code);

}  // namespace skq::frame
