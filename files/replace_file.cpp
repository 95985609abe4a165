#include "files/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace skq::driver {

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(other.fd_), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
    other.fd_ = -1;
}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        abandon();
        fd_ = other.fd_;
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        other.fd_ = -1;
    }
    return *this;
}

bool FileReplacement::begin(const std::filesystem::path& target, mode_t mode, std::string& error) {
    abandon();
    std::string name = target.string() + ".tmp.XXXXXX";
    // O_CREAT | O_EXCL with a fresh name: nothing that is already there is followed or reused.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    // The mode is set outright, whatever the umask made of it.
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(name.c_str());
        error = "cannot write " + target.string() + ": " + std::strerror(e);
        return false;
    }
    fd_ = fd;
    target_ = target;
    temp_ = name;
    return true;
}

bool FileReplacement::write(const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool FileReplacement::writeAt(const void* data, size_t size, off_t offset) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

bool FileReplacement::commit(std::string& error) {
    if (fd_ < 0) {
        error = "cannot replace " + target_.string() + ": nothing written";
        return false;
    }
    int e = 0;
    if (::fsync(fd_) != 0) e = errno;
    if (::close(fd_) != 0 && e == 0) e = errno;
    fd_ = -1;
    if (e == 0 && std::rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(temp_.c_str());
        error = "cannot replace " + target_.string() + ": " + std::strerror(e);
        return false;
    }
    // The rename itself is on disk once the folder is.
    std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : ".";
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void FileReplacement::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
}

}  // namespace skq::driver
