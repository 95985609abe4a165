// The length of a Standard MIDI File in seconds, from its tempo map: what the progress bar of a
// render measures against, and the first check that a file is a song at all.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace skq::render {

enum class SongVerdict { Refused, CutShort, Whole };

struct SongLength {
    SongVerdict verdict = SongVerdict::Refused;
    double seconds = 0;  // up to the last event of the longest track (CutShort: of what was read)
    std::string why;     // Refused, CutShort: what is wrong, in a few words
};

// Reads the header and every track chunk of bytes; a file that does not start with an MThd
// chunk is refused, a track cut short counts up to where it ends.
SongLength songLength(std::span<const uint8_t> bytes);

}  // namespace skq::render
