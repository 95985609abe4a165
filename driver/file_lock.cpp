#include "driver/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/host/signals.h"

namespace skq::driver {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FileLock> FileLock::take(const std::filesystem::path& file, bool wait,
                                       std::string& error) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open lock file " + file.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
        // A termination signal ends the wait: the shutdown comes next, nothing is written.
    } while (r < 0 && errno == EINTR && host::Signals::process().pending() == 0);
    if (r < 0) {
        int e = errno;
        ::close(fd);
        if (e == EINTR)
            error = "interrupted while waiting for " + file.string();
        else if (e != EWOULDBLOCK)
            error = "cannot lock " + file.string() + ": " + std::strerror(e);
        return std::nullopt;
    }
    return FileLock(fd);
}

std::optional<FileLock> FileLock::tryExclusive(const std::filesystem::path& file,
                                               std::string& error) {
    return take(file, false, error);
}

std::optional<FileLock> FileLock::exclusive(const std::filesystem::path& file, std::string& error) {
    return take(file, true, error);
}

std::filesystem::path lockDirectory() {
    if (const char* d = std::getenv("SKQ_LOCK_DIR"); d && *d) return d;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r)
        return std::filesystem::path(r) / "skq" / "locks";
    return "/tmp/skq-locks-" + std::to_string(::getuid());
}

}  // namespace skq::driver
