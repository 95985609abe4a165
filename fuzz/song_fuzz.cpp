// A song through the player on the virtual clock, played to a capture device: the loader, the
// interpreter, the output and trace, and the capture device's logs and MIDI file. The first byte
// picks one of several option sets; the rest is the song file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace skq::fuzz;
    if (size == 0) return 0;
    static const std::vector<std::vector<std::string>> optionSets = {
        {},
        {"-V9", "-S1"},
        {"-F", "-A-", "-K5", "-R-3", "-T50"},
        {"-M", "-H", "-L", "-T-50", "-V3", "-S2"},
    };
    static const std::string config = captureDevice();
    const auto song =
        writeFile("song.mid", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::vector<std::string> args{song.string()};
    const auto& options = optionSets[data[0] % optionSets.size()];
    args.insert(args.end(), options.begin(), options.end());
    runTuneplay(config, args);
    return 0;
}
