#include "guest/frame/frame.h"

#include "machine/machine.h"
#include "machine/shown_text.h"

namespace skq::frame {

namespace {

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
    uint32_t value = 0;
    for (; digitValue(*s) < base; ++s) value = value * uint32_t(base) + uint32_t(digitValue(*s));
    out = static_cast<int32_t>(negative ? 0u - value : value);
    return true;
}

bool isHexMark(char c, HexMark mark) {
    if (mark == HexMark::FoldedCase) return (c & 0x5F) == 'X';
    return c == 'x' || c == 'X';
}

}  // namespace

int32_t GetValue(const char* s, int32_t orig, HexMark mark) {
    bool negate = false;
    if (*s == '-') {
        negate = true;
        ++s;
    }
    int32_t value = orig;
    if (*s == '0') {
        if (isHexMark(s[1], mark)) {
            if (!scanLong(s + 2, 16, value)) value = orig;
        } else if (s[1] >= '0' && s[1] <= '9') {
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
    m.printf("%s\n", RightsNotice);
    m.printf("\n");
}

std::string Shown(const char* text) {
    return shownText(text ? text : "");
}

void Exit(const Program& program, int16_t code) {
    if (program.closeDown) program.closeDown();
    machine().exit(code);
}

}  // namespace skq::frame
