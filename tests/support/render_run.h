// What the skq-render tests share: the WAV checks as its runs use them, the openmsx songs'
// folder, and a run of the program in a folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"
#include "tools/render/sound_check.h"

namespace skq::test {

inline bool wavIsWhole(const std::string& path) {
    return render::soundIsWhole(path, devices::SoundFormat::Wav);
}
inline double wavSeconds(const std::string& path) {
    return render::soundSeconds(path).value_or(0);
}

inline const std::filesystem::path OpenMsxFolder = "/usr/share/games/openttd/baseset/openmsx";

// skq-render (or program) run in cwd, with room for a whole set of songs.
inline RunResult render(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::string& program = "skq-render") {
    RunOptions o;
    o.cwd = cwd;
    o.timeout_s = 600;
    return run(program, args, o);
}

}  // namespace skq::test
