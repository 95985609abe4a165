// The driver's outputs under hostile or careless conditions: a look at a device that keeps the
// outputs of an earlier run, the lock folder that another user could have prepared, and the
// notes still sounding when a program is ended by a signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/midi_service.h"
#include "driver/port_backend.h"
#include "driver/synth_backend.h"
#include "support/run.h"

namespace skq::driver {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const std::string SmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const std::string Earlier = "the output of an earlier run";

// A synth that writes a named WAV and a port that is a regular file: both outputs exist
// before the device is looked at.
struct LookedAtOutputs {
    test::TempDir dir;
    fs::path wav = dir.write("synth.wav", Earlier);
    fs::path port = dir.write("port.bin", Earlier);

    std::string config() const {
        return "[[device]]\nclass = \"midi\"\nproduct = \"Synth\"\nbackend = \"synth\"\n"
               "soundfont = \"" +
               SmallSoundFont + "\"\noutput = \"wav:" + wav.string() +
               "\"\n"
               "[[device]]\nclass = \"midi\"\nproduct = \"Port\"\nbackend = \"port\"\n"
               "port = \"" +
               port.string() + "\"\n";
    }
};

TEST(DeviceLook, ADeviceReportLeavesTheOutputsOfAnEarlierRunAlone) {
    if (!fs::exists(SmallSoundFont)) GTEST_SKIP() << "needs timgm6mb-soundfont";
    LookedAtOutputs outputs;
    test::RunOptions options;
    options.env = {
        {"SKQ_DRIVER_CONFIG", outputs.dir.write("driver.toml", outputs.config()).string()},
        {"SKQ_OUTPUT", ""},  // the device's own output setting
        {"SKQ_LOCK_DIR", (outputs.dir / "locks").string()}};
    for (const char* verbose : {"V1", "V2"}) {
        test::RunResult r = test::run("devrank", {verbose}, options);
        EXPECT_EQ(r.exit_code, 0) << verbose << r.out << r.err;
        EXPECT_EQ(test::readFile(outputs.wav), Earlier) << verbose;
        EXPECT_EQ(test::readFile(outputs.port), Earlier) << verbose;
    }
}

TEST(DeviceLook, TheFirstUseStartsTheOutputAfresh) {
    if (!fs::exists(SmallSoundFont)) GTEST_SKIP() << "needs timgm6mb-soundfont";
    LookedAtOutputs outputs;
    struct Case {
        const char* name;
        DeviceConfig device;
        fs::path file;
        std::function<void(const std::string&)> check;
    };
    DeviceConfig synth, port;
    synth.backend = "synth";
    synth.options = {{"soundfont", SmallSoundFont}, {"output", "wav:" + outputs.wav.string()}};
    port.backend = "port";
    port.options = {{"port", outputs.port.string()}};
    const Case cases[] = {
        {"synth", synth, outputs.wav,
         [](const std::string& out) {
             EXPECT_EQ(out.substr(0, 4), "RIFF");
             EXPECT_GT(out.size(), 44u + SynthSampleRate / 10 * 4) << "the note was rendered";
         }},
        {"port", port, outputs.port,
         [](const std::string& out) { EXPECT_EQ(out, std::string("\x90\x3C\x64\x80\x3C\x40")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto backend = c.device.backend == "synth" ? makeSynthBackend(c.device, error)
                                                   : makePortBackend(c.device, error);
        ASSERT_TRUE(backend) << error;
        MidiService service(std::move(backend), "");
        ASSERT_TRUE(service.open(error)) << error;
        service.close();
        EXPECT_EQ(test::readFile(c.file), Earlier) << "opened and closed without a message";

        ASSERT_TRUE(service.open(error)) << error;
        service.midiMessage(Bytes{0x90, 0x3C, 0x64}, 0);
        service.timerTick(PitInputHz / 5);
        service.midiMessage(Bytes{0x80, 0x3C, 0x40}, PitInputHz / 5);
        service.close();
        c.check(test::readFile(c.file));
    }
}

}  // namespace
}  // namespace skq::driver
