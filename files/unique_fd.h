// A file descriptor owned by one object: closed when the object goes or takes another, moved but
// never copied.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace skq::files {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // The descriptor, no longer owned.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held and owns fd instead. errno stays as it was, so that a failure
    // being reported keeps its reason.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Closes the descriptor held, for a writer that must know: false with errno set when the
    // close failed.
    [[nodiscard]] bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_ = -1;
};

}  // namespace skq::files
