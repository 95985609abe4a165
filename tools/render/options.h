// skq-render's command line and the list of songs it names.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/audio/sound_format.h"

namespace skq::render {

// The MIDI devices that render audio, as the built-in device set has them.
enum class DeviceKind { Synth, Fm, Wavetable };

// Its backend's name: "synth", "fm", "wavetable".
const char* deviceKindName(DeviceKind kind);

struct Options {
    std::string output_file;  // -o: the one song's sound file; "-": standard output
    std::string output_dir;   // -d: a file per song, named after it; neither: the current folder
    // --format, else what the extension of -o names, else WAV.
    devices::SoundFormat format = devices::SoundFormat::Wav;
    std::string soundfont;  // --soundfont; empty: the synth's own choice
    DeviceKind device = DeviceKind::Synth;
    std::optional<uint32_t> rate_hz;  // --rate
    std::optional<double> gain;       // --gain
    unsigned jobs = 0;                // -j; 0 (the default): one per core
    bool quiet = false;
    unsigned shard = 0, shards = 1;  // --shard K/N
    std::string from_list;           // --from-list; "-" is standard input
    bool force = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> songs;  // the operands
};

// Whether the one song goes to standard output (-o -).
inline bool toStandardOutput(const Options& options) {
    return options.output_file == devices::StandardOutputPath;
}

// The options of argv; nothing, and one line in error, when they are wrong.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error);

// The songs to render: the operands and the lines of --from-list, sorted, each once, then this
// shard's share (every N-th from the K-th on). Nothing, and one line in error, when the list
// cannot be read or names no song at all.
std::optional<std::vector<std::string>> selectSongs(const Options& options, std::string& error);

// The sound file of song: -o, else DIR/NAME.EXT with the song's name less its extension and the
// format's extension.
std::string outputPath(const Options& options, const std::string& song);

// The --help text; its ranges and defaults are those of the rendering backends.
const std::string& usageText();

}  // namespace skq::render
