/*
 * Reads option values, prints the banner and carries a program from its command line to the
 * process exit. Run deals with the "--" arguments first, which may end the process on the spot,
 * then starts the resident driver on the shared machine and calls the body. The body ends the
 * program by returning or through Exit, which runs the close-down before it settles the code.
 */
#include "progframe/progframe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/backend.h"
#include "driver/driver.h"
#include "machine/machine.h"

namespace skq::progframe {

namespace {

// 99 is above every base used here, so one comparison with the base rejects letters, the
// terminating zero and digits too large for it.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The formatted-input conversion of a long in base 8, 10 or 16: leading white space and a sign
// are accepted, a "0x" prefix too in base 16, and it stops at the first character that does not
// fit. False when there is no digit.
bool scanLong(const char* s, int base, int32_t& out) {
    while (isBlank(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digitValue(s[2]) < 16) s += 2;
    if (digitValue(*s) >= base) return false;
    // Unsigned arithmetic lets long input wrap with no undefined overflow: 4294967295 comes out as
    // -1.
    uint32_t value = 0;
    for (; digitValue(*s) < base; ++s) value = value * uint32_t(base) + uint32_t(digitValue(*s));
    out = static_cast<int32_t>(negative ? 0u - value : value);
    return true;
}

bool isHexMark(char c, HexMark mark) {
    // The mask clears bits 5 and 7, so D8h and F8h pass besides 'X' and 'x'.
    if (mark == HexMark::FoldedCase) return (c & 0x5F) == 'X';
    return c == 'x' || c == 'X';
}

}  // namespace

int32_t GetValue(const char* s, int32_t orig, HexMark mark) {
    bool negate = false;
    // This sign is separate from the one scanLong accepts: "--5" is negated twice and gives 5.
    if (*s == '-') {
        negate = true;
        ++s;
    }
    int32_t value = orig;
    if (*s == '0') {
        if (isHexMark(s[1], mark)) {
            if (!scanLong(s + 2, 16, value)) value = orig;
        } else if (s[1] >= '0' && s[1] <= '9') {
            // The leading 0 only selects the base: "010" scans "10" and gives 8, while "09" starts
            // with no octal digit and gives orig.
            if (!scanLong(s + 1, 8, value)) value = orig;
        } else {
            value = 0;
        }
    } else if (!scanLong(s, 10, value)) {
        value = orig;
    }
    return negate ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : value;
}

void PrintBanner(const Program& program) {
    Machine& m = machine();
    m.printf("\n");
    m.printf("TALMO SKQ %s, %02x.%02x\n", program.title, (program.version >> 8) & 0xFF,
             program.version & 0xFF);
    m.printf("%s\n", program.rights);
    m.printf("\n");
}

std::string Shown(const char* text) {
    return driver::shownText(text ? text : "");
}

void Exit(const Program& program, int16_t code) {
    // Must precede the outputFailed test, so that a failure during closing counts too; a code
    // other than 0 is kept.
    if (program.closeDown) program.closeDown();
    // The devices are closed: an output that could not be written is no good end.
    if (code == 0 && driver::outputFailed()) code = 1;
    machine().exit(code);
}

const char* const KitVersion = SKQ_KIT_VERSION;

namespace {

bool listed(std::initializer_list<const char*> names, const char* arg) {
    for (const char* name : names)
        if (std::strcmp(name, arg) == 0) return true;
    return false;
}

}  // namespace

void TakeCommandOptions(const Command& command, int argc, char** argv,
                        std::initializer_list<const char*> own,
                        std::initializer_list<const char*> takesValue) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--", 2) != 0) continue;
        if (listed(own, arg)) {
            // Steps over the value unread, so one that begins with "--" is not taken as an option;
            // if the value is absent, the loop simply ends.
            if (listed(takesValue, arg)) ++i;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(command.help, stdout);
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s (SKQ audio kit) %s\n", command.name, KitVersion);
            if (const Program* p = command.program)
                std::printf("DOS program: TALMO SKQ %s, %02x.%02x\n", p->title,
                            (p->version >> 8) & 0xFF, p->version & 0xFF);
        } else {
            std::fprintf(stderr, "%s: unknown option %s (%s --help lists the options)\n",
                         command.name, arg, command.name);
            std::exit(2);
        }
        // Buffered text may fail only when it is flushed, so success is not reported before this
        // test.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "%s: cannot write to standard output\n", command.name);
            std::exit(1);
        }
        std::exit(0);
    }
}

void Run(const Command& command, int (*body)(int argc, char** argv), int argc, char** argv) {
    TakeCommandOptions(command, argc, argv);
    driver::startResidentDriver(machine());
    machine().exit(body(argc, argv));
}

}  // namespace skq::progframe
