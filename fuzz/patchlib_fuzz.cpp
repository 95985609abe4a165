// A patch library through the library's loader, for a device that needs one, and a song that
// asks for every patch: each melodic program on channel 1 and each percussion key on channel 10.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace skq::fuzz;
    static const std::string config = captureDevice("library = 'C:\\FUZZ.LIB'");
    static const std::string song = [] {
        std::string events = std::string("\0\xFF\x51\x03\x00\x10\x00", 7);  // a fast tempo
        for (int n = 0; n < 128; ++n) {
            events += std::string{'\0', char(0xC0), char(n)};
            events += std::string{'\0', char(0x90), char(60), char(64)};
            events += std::string{'\0', char(0x99), char(n), char(64)};
        }
        events += std::string("\x01\xFF\x2F\x00", 4);
        return writeFile("every_patch.mid", oneTrackSong(events)).string();
    }();
    writeFile("FUZZ.LIB", std::string(reinterpret_cast<const char*>(data), size));
    runTuneplay(config, {song});
    return 0;
}
