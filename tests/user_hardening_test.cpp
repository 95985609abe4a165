// Faults a user can cause with a file, a setting or an environment: each one ends in one clear
// line and a fitting exit code, never in silence, a flood, a crash or a stall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"

namespace {

using namespace skq;
using skq::test::SmfBuilder;
using skq::test::TempDir;
using skq::test::TuneplayRig;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Driver configuration ----

TEST(UserHardeningConfig, CountsAndRatesOutsideTheirRangeAreRefusedWithTheirLine) {
    struct Case {
        const char* text;
        const char* line;  // empty: accepted
    };
    const Case cases[] = {
        {"[[device]]\ntimer_ticks = -100\n",
         "dev.toml:2: device.timer_ticks: -100 is out of range (0 to 32767)"},
        {"[[device]]\ntimer_ticks = 32768\n",
         "dev.toml:2: device.timer_ticks: 32768 is out of range (0 to 32767)"},
        {"[[device]]\ntimer_ticks = 0\n", ""},
        {"[[device]]\ntimer_ticks = 32767\n", ""},
        {"[[device]]\n\nchannels = -2\n",
         "dev.toml:3: device.channels: -2 is out of range (0 to 32767)"},
        {"[[device]]\ntones = 65535\n",
         "dev.toml:2: device.tones: 65535 is out of range (0 to 32767)"},
        {"[[device]]\ntones = 128\n", ""},
        // Bit patterns and displayed values keep the whole 16 bits.
        {"[[device]]\nsample_size = 0xFFFF\n", ""},
        {"[[device]]\nversion = 0xFFFF\n", ""},
        {"[[device]]\nmin = -5\n", ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool ok = driver::parseConfig(c.text, "dev.toml", error).has_value();
        EXPECT_EQ(ok, std::string(c.line).empty()) << c.text;
        EXPECT_EQ(error, c.line) << c.text;
    }
}

}  // namespace
