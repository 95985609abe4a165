#include "devices/audio/output_choice.h"

#include "text/shown_text.h"

namespace skq::devices {

std::optional<OutputChoice> parseOutputChoice(std::string_view text, std::string& why) {
    OutputChoice o;
    if (text.empty() || text == "auto") {
        o.mode = OutputMode::Auto;
        return o;
    }
    if (text == "audio") {
        o.mode = OutputMode::Audio;
        return o;
    }
    if (text == "none") {
        o.mode = OutputMode::None;
        return o;
    }
    for (const auto& f : SoundFormats) {
        const std::string prefix = std::string(f.name) + ":";
        if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
            o.mode = OutputMode::File;
            o.format = f.format;
            o.file_path = text.substr(prefix.size());
            return o;
        }
    }
    if (auto format = soundFormatOfPath(text)) {
        o.mode = OutputMode::File;
        o.format = *format;
        o.file_path = text;
        return o;
    }
    std::string forms, extensions;
    for (const auto& f : SoundFormats) {
        forms += std::string(", ") + f.name + ":PATH";
        extensions += std::string(extensions.empty() ? "" : " ") + f.extension;
    }
    why = "\"" + shownText(text) + "\" is none of auto, audio, none" + forms +
          ", or a file name ending in " + extensions;
    return std::nullopt;
}

std::string outputText(const OutputChoice& choice) {
    switch (choice.mode) {
        case OutputMode::Auto:
            return "auto";
        case OutputMode::Audio:
            return "audio";
        case OutputMode::None:
            return "none";
        case OutputMode::File:
            break;
    }
    return std::string(soundFormatName(choice.format).name) + ":" + choice.file_path;
}

}  // namespace skq::devices
