// A run's claim on one output WAV, so that two runs into one folder do not render the same song
// at once: an flock(2) on a hidden lock file beside the WAV, held while the claim lives and
// removed with it. A run that ends however it ends lets its claims go with its descriptors.
#pragma once
#include <optional>
#include <string>

#include "files/unique_fd.h"

namespace skq::render {

class SongClaim {
  public:
    // Claims output without waiting. Nothing when another run holds it (error stays empty) or
    // when the lock file cannot be made or is no plain file (error says why).
    static std::optional<SongClaim> take(const std::string& output, std::string& error);

    SongClaim(SongClaim&& other) noexcept;
    SongClaim& operator=(SongClaim&& other) noexcept;
    SongClaim(const SongClaim&) = delete;
    SongClaim& operator=(const SongClaim&) = delete;
    ~SongClaim() { release(); }

  private:
    SongClaim(std::string path, files::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    void release();
    std::string path_;  // the lock file, removed while the lock is still held
    files::UniqueFd fd_;
};

// The lock file of output: ".NAME.lock" in its folder.
std::string claimPath(const std::string& output);

// The file name NAME of a hidden file ".NAME<suffix>" beside a file called name, where suffix
// takes at most suffix_bytes: name itself when the whole fits in a file name (255 bytes), else its
// start and a hash of all of it, the same in every run on every host.
std::string besideName(const std::string& name, size_t suffix_bytes);

}  // namespace skq::render
