// Scripted MIDI input for tests: "T: b b b; T: b" gives bytes (hex) that arrive at machine
// times T (seconds).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skq::config {

struct ScriptedInput {
    uint64_t time_counts;  // machine time of arrival
    std::vector<uint8_t> bytes;
};

// The entries in order of time (entries of equal time keep their order in the text). Empty
// entries (a trailing ";") are allowed. Nothing, with the reason in error, for a bad script.
std::optional<std::vector<ScriptedInput>> parseInputScript(const std::string& text,
                                                           std::string& error);

}  // namespace skq::config
