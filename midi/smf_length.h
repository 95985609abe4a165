// The length of a Standard MIDI File in seconds, from its tempo map, read as the player reads
// the file: what tuneplay --length says, what skq-render's progress bar measures against, and
// the first check that a file is a song at all.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace skq::midi {

enum class SongVerdict { Refused, CutShort, Whole };

struct SongLength {
    SongVerdict verdict = SongVerdict::Refused;
    double seconds = 0;  // up to the last event of the longest track (CutShort: of what was read)
    std::string why;     // Refused, CutShort: what is wrong, in a few words
};

// Reads the header and the track chunks it declares; a file that does not start with an MThd
// chunk is refused, a track cut short counts up to where it ends.
SongLength songLength(std::span<const uint8_t> bytes);

// The same for the file at path, of which the first 64 MiB are read; a file that cannot be read
// (or a folder) is refused.
SongLength songFileLength(const std::string& path);

}  // namespace skq::midi
