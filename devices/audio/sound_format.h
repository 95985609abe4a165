// The sound file formats the kit writes, by the names that the output setting and skq-render's
// --format take and the file extensions that go with them: one table that the parsers, the
// help texts and the file writer all read.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace skq::devices {

enum class SoundFormat { Wav, Flac, Ogg };

struct SoundFormatName {
    SoundFormat format;
    const char* name;       // "wav": the prefix of FORMAT:PATH and skq-render's --format
    const char* extension;  // ".wav": what skq-render names a song's file with
    const char* title;      // "WAV": as messages name it
};

inline constexpr std::array<SoundFormatName, 3> SoundFormats = {{
    {SoundFormat::Wav, "wav", ".wav", "WAV"},
    {SoundFormat::Flac, "flac", ".flac", "FLAC"},
    {SoundFormat::Ogg, "ogg", ".ogg", "Ogg Vorbis"},
}};

// The path of a sound file output that writes to standard output as a stream.
inline constexpr std::string_view StandardOutputPath = "-";

inline const SoundFormatName& soundFormatName(SoundFormat format) {
    for (const auto& f : SoundFormats)
        if (f.format == format) return f;
    return SoundFormats[0];
}

// The format called name ("wav", "flac", "ogg"), or nothing.
inline std::optional<SoundFormat> soundFormatNamed(std::string_view name) {
    for (const auto& f : SoundFormats)
        if (name == f.name) return f.format;
    return std::nullopt;
}

// The format that path's extension names (".wav", ".flac", ".ogg", any letter case), or nothing.
inline std::optional<SoundFormat> soundFormatOfPath(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return std::nullopt;
    std::string ext(path.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const auto& f : SoundFormats)
        if (ext == f.extension) return f.format;
    return std::nullopt;
}

// The format that path's extension names when it is not given: a file named for one format
// that would hold another. Nothing when they agree or the extension names none.
inline std::optional<SoundFormat> extensionDisagrees(std::string_view path, SoundFormat given) {
    const auto named = soundFormatOfPath(path);
    return named && *named != given ? named : std::nullopt;
}

// "wav, flac, ogg" (joined by sep): the names for help texts and error lines.
inline std::string soundFormatList(const char* sep = ", ") {
    std::string list;
    for (const auto& f : SoundFormats) list += (list.empty() ? "" : sep) + std::string(f.name);
    return list;
}

}  // namespace skq::devices
