// What tuneplay can hold of a song, which the host's reader of a song's length must count as the
// player does.
#pragma once
#include <cstdint>

namespace skq {

// The song buffer that tuneplay's setup allocates: the tracks of a song share it when they fit,
// and a song read from a file that cannot seek (a pipe) must fit it.
constexpr uint32_t SongBufferBytes = 65535;

// tuneplay plays the first MaxTracks tracks of a song and warns of the rest.
constexpr int MaxTracks = 32;

}  // namespace skq
