/*
 * Reads a file into memory under a byte limit, either refusing a longer file or cutting it off
 * there. Both public functions open through openToRead, which turns away what can be judged before
 * reading, then hand the descriptor to readUpTo, which counts the bytes that really arrive.
 * UniqueFd closes the file on each way out, and a failure leaves its reason in why.
 */
#include "files/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "files/unique_fd.h"

namespace skq::files {

namespace {

std::string cannotRead(int error) {
    return std::string("cannot be read: ") + std::strerror(error);
}

std::string tooLarge(size_t max_bytes) {
    return "larger than " + std::to_string(max_bytes) + " bytes";
}

// Up to max_bytes from fd; with refuse_more, one byte beyond them is an error.
std::optional<std::string> readUpTo(int fd, size_t max_bytes, bool refuse_more, std::string& why) {
    std::string bytes;
    // The extra byte tells a full file from a longer one: with max_bytes 10 the loop stops at 11
    // bytes, which the check after it refuses, while a file of exactly 10 ends at a read of 0 and
    // passes.
    const size_t limit = refuse_more ? max_bytes + 1 : max_bytes;
    char buf[65536];
    while (bytes.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = cannotRead(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, size_t(n));
    }
    if (bytes.size() > max_bytes) {
        why = tooLarge(max_bytes);
        return std::nullopt;
    }
    return bytes;
}

// The file at path opened for reading, or nothing with why; a folder is refused here, and with
// refuse_larger a regular file of more than max_bytes too, unread.
UniqueFd openToRead(const std::filesystem::path& path, size_t max_bytes, bool refuse_larger,
                    std::string& why) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        why = cannotRead(errno);
        return fd;
    }
    // Opening a folder read-only succeeds, so it has to be caught here. fstat asks about the
    // descriptor already open, not the name, which could meanwhile lead elsewhere. The size is
    // only an early refusal: a pipe, or a file that grows, is still held to the limit by readUpTo.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        why = cannotRead(errno);
        fd.reset();
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a folder";
        fd.reset();
    } else if (refuse_larger && S_ISREG(st.st_mode) && uint64_t(st.st_size) > max_bytes) {
        why = tooLarge(max_bytes);
        fd.reset();
    }
    return fd;
}

}  // namespace

std::optional<std::string> readBoundedFile(const std::filesystem::path& path, size_t max_bytes,
                                           std::string& why) {
    const UniqueFd fd = openToRead(path, max_bytes, true, why);
    if (!fd) return std::nullopt;
    return readUpTo(fd.get(), max_bytes, true, why);
}

std::optional<std::string> readFileStart(const std::filesystem::path& path, size_t max_bytes,
                                         std::string& why) {
    const UniqueFd fd = openToRead(path, max_bytes, false, why);
    if (!fd) return std::nullopt;
    return readUpTo(fd.get(), max_bytes, false, why);
}

}  // namespace skq::files
