/*
 * Identifies a file by the device and inode numbers stat reports, any stat failure giving nothing,
 * and words the refusal of an output that is a song.
 */
#include "files/file_identity.h"

#include <sys/stat.h>

namespace skq::files {

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::string outputIsASong(const std::string& output, const std::string& song, bool itself) {
    return "would be written to " + output + ", which is " +
           (itself ? std::string("the song itself") : "the song " + song);
}

}  // namespace skq::files
