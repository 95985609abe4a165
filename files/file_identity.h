// Files by what they are rather than by their names: a song and an output named differently
// (x.mid, ./x.mid, a link, a second name) are the same file when their identities are.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace skq::files {

using FileIdentity = std::pair<dev_t, ino_t>;

// The identity of the file that path names (a link followed), or nothing when there is none.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Why an output is refused that is a song: "would be written to OUTPUT, which is the song
// itself" (the song being played or rendered) or "..., which is the song SONG" (another).
std::string outputIsASong(const std::string& output, const std::string& song, bool itself);

}  // namespace skq::files
