#include "driver/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/signals.h"
#include "text/shown_text.h"

namespace skq::driver {

using namespace skq::files;

namespace {

constexpr mode_t FolderMode = 0700;
constexpr mode_t LockFileMode = 0600;

// The most a holder's line takes: a process id and a program name of at most 15 bytes.
constexpr size_t HolderBytes = 64;

// The holder's line into the lock file it has just locked, written before the old one is cut
// to its length, so that a reader finds a whole first line at any time.
void sign(int fd) {
    char line[HolderBytes];
    const int n = std::snprintf(line, sizeof line, "%ld %.15s\n", long(::getpid()),
                                program_invocation_short_name);
    if (n <= 0 || size_t(n) >= sizeof line) return;
    if (::pwrite(fd, line, size_t(n), 0) == n) {
        [[maybe_unused]] const int r = ::ftruncate(fd, n);
    }
}

std::string octal(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

}  // namespace

bool makeFolders(const std::filesystem::path& dir, std::string& error) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) return true;  // what is there is the caller's to judge
    if (dir.has_parent_path() && dir.parent_path() != dir && !makeFolders(dir.parent_path(), error))
        return false;
    if (::mkdir(dir.c_str(), FolderMode) != 0) {
        if (errno == EEXIST) return true;  // made by someone else meanwhile
        error = "cannot make folder " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    // The mode is set outright, whatever the umask took from it.
    if (UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd)
        ::fchmod(fd.get(), FolderMode);
    return true;
}

std::optional<FileLock> FileLock::take(const std::filesystem::path& file, bool wait,
                                       std::string& error) {
    if (file.has_parent_path() && !makeFolders(file.parent_path(), error)) return std::nullopt;
    // A lock file is never reached through a symbolic link, and never anything but a plain
    // file (a FIFO or a device put in its place must not block or be touched).
    UniqueFd fd(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LockFileMode));
    if (!fd) {
        error = errno == ELOOP
                    ? "lock file " + file.string() + " is a symbolic link; not used"
                    : "cannot open lock file " + file.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "lock file " + file.string() + " is not a plain file; not used";
        return std::nullopt;
    }
    // Others must be able to open it too whatever the umask of its maker.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != LockFileMode)
        ::fchmod(fd.get(), LockFileMode);
    int r;
    do {
        r = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
        // A termination signal ends the wait: the shutdown comes next, nothing is written.
    } while (r < 0 && errno == EINTR && host::Signals::process().pending() == 0);
    if (r < 0) {
        int e = errno;
        if (e == EINTR)
            error = "interrupted while waiting for " + file.string();
        else if (e != EWOULDBLOCK)
            error = "cannot lock " + file.string() + ": " + std::strerror(e);
        return std::nullopt;
    }
    if (st.st_uid == ::geteuid()) sign(fd.get());
    return FileLock(std::move(fd));
}

std::string FileLock::holder(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char buf[HolderBytes + 1] = {};
    const ssize_t n = ::pread(fd.get(), buf, HolderBytes, 0);
    if (n <= 0) return {};
    // The first line, "PID NAME": a holder's line written over a longer one leaves that
    // one's tail after it.
    const std::string line(buf, strnlen(buf, size_t(n)));
    const size_t end = line.find('\n');
    const size_t space = line.find(' ');
    if (end == std::string::npos || space == std::string::npos || space == 0 || space > end)
        return {};
    const std::string pid = line.substr(0, space);
    if (pid.find_first_not_of("0123456789") != std::string::npos) return {};
    return shownText(line.substr(space + 1, end - space - 1), 32) + ", pid " + pid;
}

std::optional<FileLock> FileLock::tryExclusive(const std::filesystem::path& file,
                                               std::string& error) {
    return take(file, false, error);
}

std::optional<FileLock> FileLock::exclusive(const std::filesystem::path& file, std::string& error) {
    return take(file, true, error);
}

std::optional<std::filesystem::path> privateLockDirectory(const std::filesystem::path& dir,
                                                          std::string& error) {
    if (!makeFolders(dir, error)) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        error = "lock folder " + dir.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string why;
    if (S_ISLNK(st.st_mode))
        why = "is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        why = "is not a folder";
    else if (st.st_uid != ::geteuid())
        why = "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
              std::to_string(::geteuid()) + ")";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "can be written by others (mode " + octal(st.st_mode) + ")";
    if (!why.empty()) {
        error = "lock folder " + dir.string() + " " + why + "; not used";
        return std::nullopt;
    }
    return dir;
}

}  // namespace skq::driver
