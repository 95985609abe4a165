// Every openmsx song sounds the same on the wavetable device, its patches from the built
// GMWAVE.KRL, as on the synth with the whole TimGM6mb, given the same messages at the same
// times: the stream that tuneplay sends a device (recorded by a capture device on the virtual
// clock) goes to both backends, and the wavetable device gets each patch in the blocks it asks
// for just before the message that needs it, as the player sends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "devices/backends.h"
#include "driver/midi_service.h"
#include "records/patchlib_format.h"
#include "support/run.h"

namespace skq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path OpenMsxFolder = "/usr/share/games/openttd/baseset/openmsx";
const fs::path TimGM6mb = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr double CountsPerMicrosecond = 1193180.0 / 1e6;

std::vector<std::string> openMsxSongs() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(OpenMsxFolder, ec))
        if (e.path().extension() == ".mid") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

Bytes fileBytes(const fs::path& p) {
    const std::string s = test::readFile(p);
    return Bytes(s.begin(), s.end());
}

// One msMIDImsg call as the capture device logged it: machine time and bytes.
struct Call {
    uint64_t counts;
    Bytes bytes;
};

// The calls tuneplay makes on a device like the synth of the built-in set (100 timer ticks, no
// patch library), on the virtual clock.
std::vector<Call> recordedCalls(const test::TempDir& dir, const fs::path& song) {
    const std::string config =
        "[[device]]\nclass = \"midi\"\nproduct = \"Recorder\"\npreference = 0\n"
        "timer_ticks = 100\nmemreq = 1024\nbackend = \"capture\"\ncapture = \"calls.log\"\n";
    test::RunOptions options;
    options.env = {{"SKQ_DRIVER_CONFIG", dir.write("driver.toml", config).string()},
                   {"SKQ_CLOCK", "virtual"}};
    options.cwd = dir.path();
    const auto r = test::run("tuneplay", {song.string()}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<Call> calls;
    std::istringstream in(test::readFile(dir / "calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t dot = line.find('.'), tab = line.find('\t');
        if (dot == std::string::npos || tab == std::string::npos) continue;
        const uint64_t us =
            std::stoull(line.substr(0, dot)) * 1000000 + std::stoull(line.substr(dot + 1, 6));
        Call c{uint64_t(std::llround(double(us) * CountsPerMicrosecond)), {}};
        std::istringstream hex(line.substr(tab + 1));
        std::string b;
        while (hex >> b) c.bytes.push_back(uint8_t(std::stoul(b, nullptr, 16)));
        calls.push_back(std::move(c));
    }
    return calls;
}

// The patches of a library file, by patch number.
struct Library {
    Bytes file;
    patchlib::ReadResult read;
    std::span<const uint8_t> patch(int p) const {
        const auto bytes = patchlib::patchBytes(file, read, p);
        return bytes ? *bytes : std::span<const uint8_t>();
    }
};

// The patch handed over as the library does from disk: a size question, a block of that size.
void handOver(devices::MidiBackend& device, int slot, const Library& lib, uint64_t now) {
    const std::span<const uint8_t> bytes = lib.patch(slot);
    const int ch = slot >= 128 ? 9 : 0;
    for (size_t at = 0; at < bytes.size();) {
        const uint16_t size =
            device.preLoadPatch(ch, slot & 0x7F, devices::PatchBlock{}, now).value;
        ASSERT_GT(size, 0);
        const size_t n = std::min<size_t>(size, bytes.size() - at);
        devices::PatchBlock block;
        block.null = false;
        block.length = uint32_t(n);
        block.bytes = bytes.subspan(at, n);
        device.preLoadPatch(ch, slot & 0x7F, block, now);
        at += n;
    }
}

// The calls played on a backend, into the WAV at out; lib, when given, supplies the patches.
void play(const devices::BackendSettings& settings, const std::vector<Call>& calls,
          const Library* lib) {
    std::string error;
    auto device = devices::makeBackend(devices::DeviceClock{}, settings, error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->open(error)) << error;
    device->globalReset(calls.empty() ? 0 : calls.front().counts);
    driver::MidiStreamParser parser;
    for (const Call& c : calls) {
        parser.feed(c.bytes, [&](std::span<const uint8_t> msg) {
            if (lib && msg.size() >= 2) {
                const int ch = msg[0] & 0x0F, type = msg[0] & 0xF0;
                int slot = -1;
                if (type == 0xC0 && ch != 9) slot = msg[1];
                if (type == 0x90 && ch == 9 && msg.size() == 3 && msg[2] != 0) slot = 128 + msg[1];
                if (slot >= 0 && !(*device->loadedPatches())[size_t(slot)])
                    handOver(*device, slot, *lib, c.counts);
            }
            device->message(msg, c.counts);
        });
    }
    device->close();
}

// How far below the music of a the difference of b lies, in dB; -inf when they are the same.
double differenceDb(const Bytes& a, const Bytes& b) {
    double music = 0, diff = 0;
    for (size_t i = 44; i + 1 < std::max(a.size(), b.size()); i += 2) {
        const double x = i + 1 < a.size() ? int16_t(a[i] | a[i + 1] << 8) : 0;
        const double y = i + 1 < b.size() ? int16_t(b[i] | b[i + 1] << 8) : 0;
        music += x * x;
        diff += (x - y) * (x - y);
    }
    return diff == 0 ? -INFINITY : 10 * std::log10(diff / music);
}

class WavetableOpenMsx : public ::testing::TestWithParam<std::string> {};

TEST_P(WavetableOpenMsx, SoundsAsTheSynthWithTheWholeSoundFont) {
    if (!fs::exists(TimGM6mb)) GTEST_SKIP() << "TimGM6mb is not installed";
    test::TempDir dir;
    const std::vector<Call> calls = recordedCalls(dir, OpenMsxFolder / (GetParam() + ".mid"));
    ASSERT_FALSE(calls.empty());
    Library lib{fileBytes(test::buildDir() / "data" / "GMWAVE.KRL"), {}};
    lib.read = patchlib::read(lib.file);
    ASSERT_TRUE(lib.read.whole()) << lib.read.error;

    devices::SynthSettings synth;
    synth.soundfont = TimGM6mb.string();
    synth.render.output = {devices::OutputMode::File, (dir / "synth.wav").string()};
    play(synth, calls, nullptr);
    devices::WavetableSettings wave;
    wave.render.output = {devices::OutputMode::File, (dir / "wave.wav").string()};
    wave.library = "GMWAVE.KRL";
    play(wave, calls, &lib);

    const Bytes a = fileBytes(dir / "synth.wav"), b = fileBytes(dir / "wave.wav");
    ASSERT_GT(a.size(), 44u);
    const double db = differenceDb(a, b);
    EXPECT_LE(db, -60.0) << GetParam() << " differs by " << db << " dB";
    std::printf("%s: %s\n", GetParam().c_str(),
                std::isinf(db) ? "identical" : (std::to_string(db) + " dB").c_str());
}

INSTANTIATE_TEST_SUITE_P(Songs, WavetableOpenMsx, ::testing::ValuesIn(openMsxSongs()),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WavetableOpenMsx);

}  // namespace
}  // namespace skq
