// A file replaced whole: the new contents go to a temporary file beside it, which is flushed to
// disk and renamed over the old one, so that a reader or a crash finds the old file or the new
// one, never a mix or nothing. Only a plain file is ever replaced.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "files/unique_fd.h"

namespace skq::files {

// Where a writer that replaces the file named by path puts the new one: path itself when
// nothing is there or a plain file is, and when path is a symlink the file its links lead to
// (the links stay, what they point to is replaced). Anything else there or at the end of the
// links (a device, a FIFO, a folder, a socket) is never replaced: nothing, and one line in
// error that names it.
[[nodiscard]] std::optional<std::filesystem::path> replacementTarget(
    const std::filesystem::path& path, std::string& error);

class FileReplacement {
  public:
    FileReplacement() = default;
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // An unfinished replacement leaves the old file as it was.
    ~FileReplacement() { abandon(); }

    // Make a new temporary beside the file that replacementTarget(target) names, with a name of
    // its own (never an existing file) and exactly this mode, after removing the stale ones.
    // False with one line in error.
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

    // The file replaced at commit (where the links of the target given to begin lead).
    const std::filesystem::path& target() const { return target_; }
    // The new contents' own name until commit, for a writer that reads them back first.
    const std::filesystem::path& temporary() const { return temp_; }

    // Remove the temporaries of target that writers on this host which no longer exist (killed
    // before they could finish or abandon) left; those of running writers stay. A temporary's
    // name says its writer: "NAME.tmp.HOST.PID.XXXXXX".
    static void removeStaleTemporaries(const std::filesystem::path& target);

  private:
    UniqueFd fd_;
    std::filesystem::path target_;
    std::filesystem::path temp_;
};

}  // namespace skq::files
