/*
 * Reads an output setting into an OutputChoice and turns one back into text. The fixed words are
 * tried first, then a format prefix, then the extension of the whole text as a path; the first
 * match decides, and a text that matches none is refused with the accepted forms listed.
 */
#include "devices/audio/output_choice.h"

#include <algorithm>

#include "text/shown_text.h"

namespace skq::devices {

namespace {

// Whether a and b are the same text but for the case of ASCII letters.
bool sameLetters(std::string_view a, std::string_view b) {
    // Folds A to Z alone, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// why is written only when nothing is returned; a success leaves it as it was.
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
    if (text == "jack") {
        o.mode = OutputMode::Jack;
        return o;
    }
    if (text == "none") {
        o.mode = OutputMode::None;
        return o;
    }
    // FORMAT: in any letter case; a path whose extension names another format is refused, as
    // skq-render refuses one that --format contradicts.
    for (const auto& f : SoundFormats) {
        const std::string_view prefix = f.name;
        // The size test comes first to keep the colon's index in range, and it asks for a path of
        // at least one character: "wav:-" has 5 > 4 and gives "-", while "wav:" is passed over.
        if (text.size() <= prefix.size() + 1 || text[prefix.size()] != ':' ||
            !sameLetters(text.substr(0, prefix.size()), prefix))
            continue;
        const std::string_view path = text.substr(prefix.size() + 1);
        // Refusing here keeps the text from the extension check below, which would take the prefix
        // as part of the file name.
        if (const auto other = extensionDisagrees(path, f.format)) {
            why = "\"" + shownText(text) + "\": the extension names " +
                  soundFormatName(*other).title + ", the prefix " + f.name;
            return std::nullopt;
        }
        o.mode = OutputMode::File;
        o.format = f.format;
        o.file_path = path;
        return o;
    }
    // The words above match only as the whole text, so "audio.wav" gets this far and is a file.
    if (auto format = soundFormatOfPath(text)) {
        o.mode = OutputMode::File;
        o.format = *format;
        o.file_path = text;
        return o;
    }
    std::string forms, extensions;
    // Both lists are built from SoundFormats, so the message follows that table.
    for (const auto& f : SoundFormats) {
        forms += std::string(", ") + f.name + ":PATH";
        extensions += std::string(extensions.empty() ? "" : " ") + f.extension;
    }
    why = "\"" + shownText(text) + "\" is none of auto, audio, jack, none" + forms +
          ", or a file name ending in " + extensions;
    return std::nullopt;
}

std::string outputText(const OutputChoice& choice) {
    switch (choice.mode) {
        case OutputMode::Auto:
            return "auto";
        case OutputMode::Audio:
            return "audio";
        case OutputMode::Jack:
            return "jack";
        case OutputMode::None:
            return "none";
        case OutputMode::File:
            break;
    }
    // The prefix is written even where the extension would do, since a path such as "-" has none
    // to name the format.
    return std::string(soundFormatName(choice.format).name) + ":" + choice.file_path;
}

}  // namespace skq::devices
