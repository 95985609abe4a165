/*
 * Turns script text into timed byte groups in one pass: the text is cut at semicolons, each piece
 * at its first colon, the left part becomes a machine time in counts and the right part a run of
 * bytes. The first bad piece ends the parse and discards what was gathered; a full pass ends with
 * a sort by time.
 */
#include "config/input_script.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "machine/pit.h"

namespace skq::config {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Seconds: digits with an optional fraction ("2", "0.125", ".5").
std::optional<uint64_t> parseTime(const std::string& t) {
    size_t digits = 0, dots = 0;
    // Letting through digits and dots alone keeps out signs, exponents, "inf" and "nan", which
    // strtod would accept.
    for (char c : t) {
        if (c == '.')
            ++dots;
        else if (std::isdigit(static_cast<unsigned char>(c)))
            ++digits;
        else
            return std::nullopt;
    }
    // A lone "." has no digit and "1.2.3" has two dots; strtod would read the latter as 1.2.
    if (digits == 0 || dots > 1) return std::nullopt;
    double seconds = std::strtod(t.c_str(), nullptr);
    if (!(seconds >= 0) || seconds > 1e9) return std::nullopt;
    return static_cast<uint64_t>(std::llround(seconds * PitInputHz));
}

}  // namespace

std::optional<std::vector<ScriptedInput>> parseInputScript(const std::string& text,
                                                           std::string& error) {
    std::vector<ScriptedInput> out;
    std::stringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        entry = trim(entry);
        if (entry.empty()) continue;
        size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            error = "entry \"" + entry + "\" has no \"T:\" time";
            return std::nullopt;
        }
        std::string time = trim(entry.substr(0, colon));
        auto counts = parseTime(time);
        if (!counts) {
            error = "\"" + time + "\" is not a time in seconds";
            return std::nullopt;
        }
        ScriptedInput in{*counts, {}};
        std::stringstream bytes(entry.substr(colon + 1));
        std::string b;
        while (bytes >> b) {
            // Bytes must be spaced apart: "9" gives 0x09, but "903C" is refused. Two digits at
            // most also keep the value within uint8_t.
            if (b.size() > 2 || !std::all_of(b.begin(), b.end(), isHex)) {
                error = "\"" + b + "\" is not a byte in hexadecimal";
                return std::nullopt;
            }
            in.bytes.push_back(static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16)));
        }
        if (in.bytes.empty()) {
            error = "entry \"" + entry + "\" has no bytes";
            return std::nullopt;
        }
        out.push_back(std::move(in));
    }
    // The sort must be stable, so that "2: 90; 1: 80; 2: 91" gives 80, 90, 91.
    std::stable_sort(out.begin(), out.end(), [](const ScriptedInput& a, const ScriptedInput& b) {
        return a.time_counts < b.time_counts;
    });
    return out;
}

}  // namespace skq::config
