#include "tools/render/song_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "text/shown_text.h"

namespace skq::render {

std::string besideName(const std::string& name, size_t suffix_bytes) {
    constexpr size_t MaxNameBytes = NAME_MAX;
    if (1 + name.size() + suffix_bytes <= MaxNameBytes) return name;
    // FNV-1a, 64 bits: fixed by its definition, so that runs on other hosts agree on the name.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    size_t keep = MaxNameBytes - 1 - suffix_bytes - 1 - 16;
    // Not inside a UTF-8 sequence, so that the name stays text.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + "~" + hex;
}

std::string claimPath(const std::string& output) {
    const std::filesystem::path out(output);
    const std::string suffix = ".lock";
    return (out.parent_path() / ("." + besideName(out.filename().string(), suffix.size()) + suffix))
        .string();
}

std::optional<SongClaim> SongClaim::take(const std::string& output, std::string& error) {
    const std::string path = claimPath(output);
    // The holder removes the file before it lets the lock go: a lock taken on a file that is
    // no longer at the path is taken again on the one there now.
    for (int attempt = 0; attempt < 8; ++attempt) {
        files::UniqueFd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd) {
            error = "cannot make the lock file " + shownText(path, std::string::npos) + ": " +
                    std::strerror(errno);
            return std::nullopt;
        }
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            error = "the lock file " + shownText(path, std::string::npos) + " is not a plain file";
            return std::nullopt;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                error = "cannot lock " + shownText(path, std::string::npos) + ": " +
                        std::strerror(errno);
            return std::nullopt;
        }
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0 && there.st_dev == held.st_dev &&
            there.st_ino == held.st_ino)
            return SongClaim(path, std::move(fd));
    }
    return std::nullopt;  // taken and let go by others all along: busy
}

SongClaim::SongClaim(SongClaim&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

SongClaim& SongClaim::operator=(SongClaim&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void SongClaim::release() {
    if (!fd_) return;
    ::unlink(path_.c_str());
    fd_.reset();
}

}  // namespace skq::render
