// The number syntax both programs share, where their own tables do not reach: the two ways of
// telling the hexadecimal "x", and values far beyond 32 bits, which wrap as a 32-bit long would.
#include "guest/frame/frame.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using skq::frame::GetValue;
using skq::frame::HexMark;

TEST(ProgframeGetValue, HexMarkAndWrapping) {
    struct Case {
        const char* text;
        HexMark mark;
        int32_t want;
    } cases[] = {
        {"0x10", HexMark::Letter, 16},
        {"0X10", HexMark::FoldedCase, 16},
        {"0\xD8"
         "10",
         HexMark::FoldedCase, 16},  // D8h AND 5Fh is 'X'
        {"0\xD8"
         "10",
         HexMark::Letter, 0},  // 0 followed by no x and no digit
        {"0\xF8"
         "7",
         HexMark::FoldedCase, 7},
        {"99999999999999999999", HexMark::Letter, int32_t(0x630FFFFF)},  // 10^20 - 1 mod 2^32
        {"-99999999999999999999", HexMark::FoldedCase, int32_t(0x9CF00001)},
        {"0x123456789", HexMark::Letter, 0x23456789},
        {"07777777777777", HexMark::FoldedCase, int32_t(0xFFFFFFFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GetValue(c.text, 5, c.mark), c.want);
    }
}

}  // namespace
