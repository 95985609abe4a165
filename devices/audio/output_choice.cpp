/*
 * Turns the configured text, or a non-empty SKQ_OUTPUT in its place, into an OutputChoice. Exact
 * words are tried first, then FORMAT:PATH prefixes, then the path's extension, and the first match
 * returns. The prefixes, the extensions and the error text come from the one SoundFormats table.
 */
#include "devices/audio/output_choice.h"

#include <cstdlib>

#include "text/shown_text.h"

namespace skq::driver {

std::optional<OutputChoice> outputChoice(const std::string& configured, const std::string& who,
                                         std::string& error) {
    OutputChoice o;
    std::string output = configured;
    if (const char* env = std::getenv("SKQ_OUTPUT"); env && *env) output = env;
    if (output.empty() || output == "auto") {
        o.mode = OutputMode::Auto;
        return o;
    }
    if (output == "audio") {
        o.mode = OutputMode::Audio;
        return o;
    }
    if (output == "none") {
        o.mode = OutputMode::None;
        return o;
    }
    for (const auto& f : SoundFormats) {
        const std::string prefix = std::string(f.name) + ":";
        // A prefix wins over the extension: "flac:a.wav" writes FLAC into a.wav. The size must
        // exceed the prefix's, so "wav:" with no path falls through and, having no dot, ends in
        // the error.
        if (output.size() > prefix.size() && output.compare(0, prefix.size(), prefix) == 0) {
            o.mode = OutputMode::Wav;
            o.format = f.format;
            o.wav_path = output.substr(prefix.size());
            return o;
        }
    }
    if (auto format = soundFormatOfPath(output)) {
        o.mode = OutputMode::Wav;
        o.format = *format;
        o.wav_path = output;
        return o;
    }
    std::string forms, extensions;
    for (const auto& f : SoundFormats) {
        forms += std::string(", ") + f.name + ":PATH";
        extensions += std::string(extensions.empty() ? "" : " ") + f.extension;
    }
    error = who + ": output \"" + shownText(output) + "\" is none of auto, audio, none" + forms +
            ", or a file name ending in " + extensions;
    return std::nullopt;
}

}  // namespace skq::driver
