// What the kit's two programs share: the number syntax of option values, the banner, and the
// frame that starts a program with the resident driver installed and ends it through the machine.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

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

// A name or option text from the command line as the programs echo it: control bytes as
// \xHH (an escape sequence would act on the terminal), at most 80 characters, then "...".
std::string Shown(const char* text);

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

// The kit's release, as --version names it.
extern const char* const KitVersion;

// What a program is as a Linux command: the arguments that begin with "--" belong to it, never
// to the DOS program.
struct Command {
    const char* name;        // "tuneplay"
    const char* help;        // the whole of what --help prints
    const Program* program;  // its DOS banner, named by --version, or null
};

// The arguments of argv that begin with "--", before anything else happens (no machine, no
// driver, no environment read): the first of them decides. "--help" prints command.help and
// "--version" the version, on standard output, and the process ends with 0; any other (also
// "--" alone) gives one line on standard error and ends it with 2. Arguments listed in own are
// left to the program, and so is the one after an own argument that takes a value
// (takesValue). Returns when no argument is taken.
void TakeCommandOptions(const Command& command, int argc, char** argv,
                        std::initializer_list<const char*> own = {},
                        std::initializer_list<const char*> takesValue = {});

// The whole of a program's main: the "--" arguments are taken (TakeCommandOptions), then the
// resident driver is installed into the machine and body runs; a body that returns ends the
// process with its result.
[[noreturn]] void Run(const Command& command, int (*body)(int argc, char** argv), int argc,
                      char** argv);

}  // namespace skq::progframe
