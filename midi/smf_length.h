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

// Where the player can hold the tracks: its song buffer (a file that cannot seek, a pipe), or
// the DOS memory (a file whose size it knows, which it looks ahead in).
enum class SongRoom { SongBuffer, DosMemory };

// Reads the header and the track chunks as the player loads and plays them. Refused: what the
// player does not play through to a good end, a file that does not start with an MThd header, a
// time division of 0 or in SMPTE frames, a declared track that is not a track chunk or not in
// the file, tracks of more bytes than room can hold, a data byte with no status to run on.
// CutShort: the file ends inside the last track, or a track ends inside an event or before its End
// of Track; the player plays it as far as it goes, and so it is counted.
SongLength songLength(std::span<const uint8_t> bytes, SongRoom room = SongRoom::DosMemory);

// The same for the file at path, of which only as much is read as the player could load; a file
// that cannot be read (or a folder) is refused.
SongLength songFileLength(const std::string& path);

}  // namespace skq::midi
