// What the kit's two programs share: the number syntax of option values, the banner, and the
// frame that starts a program with the resident driver installed and ends it through the machine.
#pragma once
#include <cstdint>

namespace skq::progframe {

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

// A program of the kit: what its banner says and what its exit undoes.
struct Program {
    const char* title;    // "TALMO SKQ <title>, <version>"
    int16_t version;      // major number in the high byte
    const char* rights;   // the rights notice line
    void (*closeDown)();  // run first by Exit, or null
};

// An empty line, "TALMO SKQ <title>, %02x.%02x" with the version's high and low byte, the
// rights notice, an empty line.
void PrintBanner(const Program& program);

// The program's one way out: its close-down, then the machine's exit with code (-1 ends as 255).
[[noreturn]] void Exit(const Program& program, int16_t code);

// The whole of a program's main: the resident driver is installed into the machine, then body
// runs; a body that returns ends the process with its result.
[[noreturn]] void Run(int (*body)(int argc, char** argv), int argc, char** argv);
// The same on the process's machine configured for in-process runs: gives the exit code instead
// of ending the process. The caller gives the program fresh state first (its ResetState).
int RunInProcess(int (*body)(int argc, char** argv), int argc, char** argv);

}  // namespace skq::progframe
