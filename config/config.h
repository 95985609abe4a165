// The driver's devices as its TOML file describes them, and the built-in set.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/backend_settings.h"
#include "host/environment.h"
#include "records/codes.h"

namespace skq::config {

// An attached volume device's records, as query codes 4 and 6 copy them out.
struct VolumeConfig {
    std::string vendor, product, chip, cname;
    int8_t board_id = 0;
    int32_t features = 0;
    int16_t min = 0, max = 0, cross = 0;
    bool services = true;  // whether a VolServices table is offered (query 5/6)
    bool operator==(const VolumeConfig&) const = default;
};

struct DeviceConfig {
    int line = 0;  // where the [[device]] table starts in its file, for messages
    int16_t handle = 0;
    int16_t classid = DEVCLASS_MIDI;
    int16_t version = SKQ_VERSION;
    std::string vendor, product, chip;
    int8_t board_id = 0;
    int16_t preference = 0;
    int16_t memreq = 256;
    int16_t timer_ticks = 0;
    std::string library;  // MIDI: patch library file name (at most LibraryTextChars)
    int32_t features = 0;
    int16_t channels = 0, sample_size = 0;  // wave
    int16_t tones = 0;                      // MIDI
    // The MIDI backend and its settings.
    devices::BackendSettings backend;
    // MIDI input, whatever the backend: a file, FIFO or raw MIDI device read without blocking,
    // and bytes given at machine times ("T: hex bytes; ..."). Empty: none.
    std::string input;
    std::string input_script;
    std::optional<VolumeConfig> volume;
    // The tag written into the services table at open; empty: "WAVS" or "MIDS".
    std::string table_tag;
    // Device-check answers by code; they come before the backend's and the defaults.
    std::map<uint16_t, int32_t> checks;
    // The record of a volume-class device (query code 2).
    std::string cname;
    int16_t min = 0, max = 0, cross = 0;
    // Faults for tests.
    bool fail_query = false;
    bool fail_open = false;
    uint16_t last_error = 0;
    bool operator==(const DeviceConfig&) const = default;
};

struct DriverConfig {
    std::string source;  // the file it came from, or "built-in"
    std::vector<DeviceConfig> devices;
    // Where the driver keeps the preference levels, and the folder of its device locks.
    std::filesystem::path state_file;
    std::filesystem::path lock_dir;
};

// Parse a driver configuration. On a fault: nothing, and one line in error naming the file,
// the line and the key.
std::optional<DriverConfig> parseConfig(const std::string& text, const std::string& file_name,
                                        std::string& error);
// The first device of a file whose table names only its backend: a MIDI device at
// preference 0 with the backend's settings as given and its default library and tones.
DeviceConfig deviceOf(const devices::BackendSettings& backend);
// The text of a device file of devices, each key written where its value differs from what a
// table without it gives; parseConfig reads it back as devices (their lines aside).
std::string deviceFileText(const std::vector<DeviceConfig>& devices);
// The built-in device set used when no configuration file exists.
DriverConfig defaultConfig();
// The output value (SKQ_OUTPUT's; empty: none) given to every rendering device of config,
// whatever its own `output`. False, with one line in error that names the variable, when the
// value is not an output.
[[nodiscard]] bool overrideOutput(DriverConfig& config, std::string_view value, std::string& error);
// Whether a device of config writes its audio to standard output.
bool audioToStandardOutput(const DriverConfig& config);
// The device file of the environment (SKQ_DRIVER_CONFIG, else $XDG_CONFIG_HOME/skq/driver.toml
// when it is there), else the built-in set, with what else the environment gives the driver:
// SKQ_OUTPUT over every rendering device's output, SKQ_SOUNDFONT for a synthesizer that names
// none, SKQ_LIVE_LOG, the state file and the lock folder. Nothing, with one line in error, when
// the named file is missing, unreadable or bad, or SKQ_OUTPUT is not an output.
std::optional<DriverConfig> configFromEnvironment(const host::Environment& environment,
                                                  std::string& error);
// The same, of the environment as it is now.
std::optional<DriverConfig> configFromEnvironment(std::string& error);
// The environment's places of the driver (its state file and lock folder) given to config.
void placeFromEnvironment(DriverConfig& config, const host::Environment& environment);

}  // namespace skq::config
