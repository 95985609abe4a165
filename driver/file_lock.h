// Advisory locks between processes: flock(2) on a lock file, held while the object lives.
// Closing the descriptor is the only release, so a forked child that inherited the descriptor
// never drops its parent's lock.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "files/unique_fd.h"

namespace skq::driver {

class FileLock {
  public:
    // Take the lock without waiting. Nothing when another holder has it (error stays empty) or
    // when the lock file cannot be made or is no plain file of its own (a symbolic link is never
    // followed); error says why. The folder is created when missing (mode 0700), the lock file
    // with mode 0600.
    static std::optional<FileLock> tryExclusive(const std::filesystem::path& file,
                                                std::string& error);
    // Take the lock, waiting for other holders.
    static std::optional<FileLock> exclusive(const std::filesystem::path& file, std::string& error);
    // Who holds the lock of file, as its holder wrote it on taking it: "tuneplay, pid 1234", or
    // empty when it says nothing readable. The holder writes its process id and program name
    // into the lock file, so that a program refused the lock can name it.
    static std::string holder(const std::filesystem::path& file);

  private:
    explicit FileLock(files::UniqueFd fd) : fd_(std::move(fd)) {}
    static std::optional<FileLock> take(const std::filesystem::path& file, bool wait,
                                        std::string& error);
    files::UniqueFd fd_;  // the lock lasts as long as it is open
};

// The folder of the per-device open locks, dir, made when missing, if it is fit to hold the
// locks: a folder (not a symbolic link) of this user's that nobody else can write to, so that no
// other user can take the user's devices or plant links in it. Nothing otherwise, with one line
// in error.
std::optional<std::filesystem::path> privateLockDirectory(const std::filesystem::path& dir,
                                                          std::string& error);

// Make the folders of a path that are missing, each with mode 0700 whatever the umask.
bool makeFolders(const std::filesystem::path& dir, std::string& error);

}  // namespace skq::driver
