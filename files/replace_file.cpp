/*
 * Replaces a file through a temporary in the same folder, so that the final rename stays within
 * one folder. A replacement runs begin, then write and writeAt, then commit or abandon. begin
 * follows links to the real target, clears leftovers of dead writers and creates the temporary. An
 * open fd_ is what marks a replacement as active: commit refuses without it, and abandon then does
 * nothing, which makes the destructor harmless after a commit, a move or a failed begin.
 */
#include "files/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace skq::files {

namespace {

// More links than this in a row are taken for a loop, as the kernel takes them.
constexpr int MaxLinks = 40;

std::string named(const std::filesystem::path& path, const std::filesystem::path& at) {
    return path == at ? path.string() : path.string() + " (a link to " + at.string() + ")";
}

}  // namespace

std::optional<std::filesystem::path> replacementTarget(const std::filesystem::path& path,
                                                       std::string& error) {
    std::filesystem::path at = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        // lstat looks at the link itself, so links are followed one at a time. If a links to b and
        // b is missing, the result is b, and the new file is made there with the link kept.
        if (::lstat(at.c_str(), &st) != 0) {
            // Nothing there yet: the file is made.
            if (errno == ENOENT) return at;
            error = "cannot write " + named(path, at) + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (S_ISREG(st.st_mode)) return at;
        if (!S_ISLNK(st.st_mode)) {
            error = named(path, at) + " is not a plain file; not replaced";
            return std::nullopt;
        }
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        // links counts those already followed: 40 are, and a 41st ends in ELOOP, so a loop cannot
        // hold the caller here.
        if (ec || links == MaxLinks) {
            error =
                "cannot write " + path.string() + ": " + (ec ? ec.message() : std::strerror(ELOOP));
            return std::nullopt;
        }
        // A relative link is read from the folder it is in.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

// Moving fd_ leaves the other object inactive, so its destructor does not remove the temporary
// that now belongs here.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::move(other.fd_)), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        // This must come before temp_ is overwritten, or the temporary held so far would stay on
        // disk with nobody knowing its name.
        abandon();
        fd_ = std::move(other.fd_);
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
    }
    return *this;
}

namespace {

std::string hostName() {
    // Zero filled, with the last byte kept out of gethostname's reach, so the name is terminated
    // even when it is cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// "NAME.tmp.": what every temporary of a target's name begins with.
std::string temporaryPrefix(const std::filesystem::path& target) {
    return target.filename().string() + ".tmp.";
}

}  // namespace

void FileReplacement::removeStaleTemporaries(const std::filesystem::path& target) {
    const std::string prefix = temporaryPrefix(target), host = hostName();
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    // A folder that cannot be opened gives an empty loop: cleaning up is no condition for writing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // NAME.tmp.HOST.PID.XXXXXX
        const std::string name = entry.path().filename().string();
        // The 7 is the last dot and the six characters mkostemp fills in. For song.wav,
        // "song.wav.tmp.box.41.Ab12Cd" has a prefix of 13 characters, and dropping the final 7
        // leaves "box.41" as the writer.
        if (name.size() < prefix.size() + 7 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string writer = name.substr(prefix.size(), name.size() - prefix.size() - 7);
        // The last dot is the one before the process number, since a host name may hold dots
        // itself.
        const size_t dot = writer.rfind('.');
        if (dot == std::string::npos || writer.substr(0, dot) != host) continue;
        const std::string digits = writer.substr(dot + 1);
        // Nine digits at most keep the number within what stol and pid_t can hold.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(digits));
        // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH proves it
        // gone; EPERM means it runs under another user. This process is passed over because
        // another replacement in it may still be writing.
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ::unlink(entry.path().c_str());
    }
}

bool FileReplacement::begin(const std::filesystem::path& target, mode_t mode, std::string& error) {
    abandon();
    auto file = replacementTarget(target, error);
    if (!file) return false;
    removeStaleTemporaries(*file);
    // The writer in the name, so that the temporary of one that was killed can be told.
    std::string name =
        file->string() + ".tmp." + hostName() + "." + std::to_string(::getpid()) + ".XXXXXX";
    // O_CREAT | O_EXCL with a fresh name: nothing that is already there is followed or reused.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot write " + named(target, *file) + ": " + std::strerror(errno);
        return false;
    }
    // The mode is set outright, whatever the umask made of it.
    if (::fchmod(fd.get(), mode) != 0) {
        // Kept at once, because the unlink below may change errno before the message is made.
        int e = errno;
        fd.reset();
        ::unlink(name.c_str());
        error = "cannot write " + named(target, *file) + ": " + std::strerror(e);
        return false;
    }
    // The members are set only after every step has succeeded, so a failed begin leaves the object
    // inactive.
    fd_ = std::move(fd);
    target_ = *file;
    temp_ = name;
    return true;
}

bool FileReplacement::write(const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    // One call may take only part of the data, so the loop goes on from where it stopped. A write
    // of 0 bytes is turned into EIO, so that the caller finds a reason in errno.
    while (size > 0) {
        ssize_t n = ::write(fd_.get(), p, size);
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

// pwrite leaves the descriptor's own position alone, so a header can be patched at offset 0 and
// the next write still continues where the last one ended.
bool FileReplacement::writeAt(const void* data, size_t size, off_t offset) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_.get(), p, size, offset);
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
    if (!fd_) {
        error = "cannot replace " + target_.string() + ": nothing written";
        return false;
    }
    // The order matters: the contents reach the disk before the rename gives them the target's
    // name, or a crash could leave that name on unfinished data. The first failure is the one
    // reported, and close runs even after a failed fsync, which also makes the object inactive.
    int e = 0;
    if (::fsync(fd_.get()) != 0) e = errno;
    if (!fd_.close() && e == 0) e = errno;
    if (e == 0 && std::rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(temp_.c_str());
        error = "cannot replace " + target_.string() + ": " + std::strerror(e);
        return false;
    }
    // The rename itself is on disk once the folder is.
    std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : ".";
    // The target is already replaced by now, so a folder that cannot be opened or flushed does not
    // change the result.
    if (UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd)
        ::fsync(dirFd.get());
    return true;
}

void FileReplacement::abandon() {
    // temp_ keeps its old name after a commit or an abandon, so the descriptor, not the name,
    // decides whether there is anything to remove.
    if (!fd_) return;
    fd_.reset();
    ::unlink(temp_.c_str());
}

}  // namespace skq::files
