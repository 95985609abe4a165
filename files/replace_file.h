// A file replaced whole: the new contents go to a temporary file beside it, which is flushed to
// disk and renamed over the old one, so that a reader or a crash finds the old file or the new
// one, never a mix or nothing.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "files/unique_fd.h"

namespace skq::driver {

class FileReplacement {
  public:
    FileReplacement() = default;
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // An unfinished replacement leaves the old file as it was.
    ~FileReplacement() { abandon(); }

    // Make a new temporary beside target, with a name of its own (never an existing file) and
    // exactly this mode, after removing the stale ones. False with one line in error.
    [[nodiscard]] bool begin(const std::filesystem::path& target, mode_t mode, std::string& error);
    bool active() const { return bool(fd_); }
    int fd() const { return fd_.get(); }

    // All the bytes, or false (errno says why).
    [[nodiscard]] bool write(const void* data, size_t size);
    // Bytes at a place already written; all or false.
    [[nodiscard]] bool writeAt(const void* data, size_t size, off_t offset);
    // Flush the temporary to disk, put it in the target's place and flush the folder. False
    // with one line in error; the temporary is gone either way.
    [[nodiscard]] bool commit(std::string& error);
    // Remove the temporary; the target stays as it was.
    void abandon();

    const std::filesystem::path& target() const { return target_; }

    // Remove the temporaries of target that writers on this host which no longer exist (killed
    // before they could finish or abandon) left; those of running writers stay. A temporary's
    // name says its writer: "NAME.tmp.HOST.PID.XXXXXX".
    static void removeStaleTemporaries(const std::filesystem::path& target);

  private:
    UniqueFd fd_;
    std::filesystem::path target_;
    std::filesystem::path temp_;
};

}  // namespace skq::driver
