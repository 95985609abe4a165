// What the fuzz targets share: one scratch folder for the process, the environment the driver
// reads, and the kit's programs run in process on a fresh virtual-clock machine each time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace skq::fuzz {

// The process's scratch folder (made on first use, the current folder from then on). The driver
// reads its configuration, preference state and locks there; standard output goes nowhere.
const std::filesystem::path& scratch();

// Write bytes to a file of the scratch folder; gives its path.
std::filesystem::path writeFile(const std::string& name, std::string_view bytes);

// A capture device (log and MIDI file in the scratch folder) with more TOML lines.
std::string captureDevice(const std::string& extra = "", const std::string& product = "Capture");

// Run tuneplay or devrank with arguments (the program name is added) on a fresh machine with the
// given driver configuration; gives its exit code. Escape is typed after key_at seconds of machine
// time so that no song plays for long.
int runTuneplay(const std::string& config, const std::vector<std::string>& args,
                double key_at = 2.0);
int runDevrank(const std::string& config, const std::vector<std::string>& args);

// A format 0 song with one track of the given events (delta-time and bytes already encoded).
std::string oneTrackSong(std::string_view events);

}  // namespace skq::fuzz
