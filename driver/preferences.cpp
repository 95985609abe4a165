#include "driver/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/file_lock.h"
#include "files/replace_file.h"
#include "files/unique_fd.h"

namespace skq::driver {

using namespace skq::files;

namespace {

// A state file is a few lines per device; anything larger is not one of ours.
constexpr size_t MaxStateBytes = 64 * 1024;

// A whole token of decimal digits.
std::optional<long> number(std::string_view token) {
    long v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return {};
    return v;
}

// The next token of a line, after blanks and up to the next blank; rest keeps what follows.
std::string_view token(std::string_view& rest) {
    size_t from = std::min(rest.find_first_not_of(" \t"), rest.size());
    size_t to = std::min(rest.find_first_of(" \t", from), rest.size());
    std::string_view t = rest.substr(from, to - from);
    rest.remove_prefix(to);
    return t;
}

}  // namespace

void PreferenceStore::warnOnce(const std::string& line) const {
    if (warned_) return;
    warned_ = true;
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::optional<std::string> PreferenceStore::readText(std::string& error) const {
    // Never waits (a FIFO in its place reads as empty, as /dev/null does) and never takes more
    // than a state file can hold (a device such as /dev/zero reads for ever).
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::string();
        error = "preferences " + file_.string() + ": " + std::strerror(errno) + "; not read";
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() <= MaxStateBytes && (n = ::read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // nothing waiting in a FIFO, or a read error: what came is all
        text.append(buf, size_t(n));
    }
    fd.reset();
    if (text.size() > MaxStateBytes) {
        error =
            "preferences " + file_.string() + ": larger than 64 KiB, not a state file; not read";
        return std::nullopt;
    }
    return text;
}

std::optional<std::map<PreferenceStore::Key, int>> PreferenceStore::load(std::string& error) const {
    auto text = readText(error);
    if (!text) return std::nullopt;
    std::map<Key, int> levels;
    std::string_view rest = *text;
    int lineNo = 0, firstBad = 0, bad = 0;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // written elsewhere
        if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#') continue;
        // "handle level product": the product is the rest after one blank, maybe empty.
        std::string_view fields = line;
        auto handle = number(token(fields));
        auto level = number(token(fields));
        if (!handle || !level || *handle < 1 || *handle > 0xFFFF || *level < 0) {
            if (bad++ == 0) firstBad = lineNo;
            continue;
        }
        if (!fields.empty()) fields.remove_prefix(1);  // the one blank before the product
        levels[{static_cast<uint16_t>(*handle), std::string(fields)}] =
            static_cast<int>(std::min<long>(*level, MaxPreferenceLevel));
    }
    if (bad > 0) {
        std::string more = bad > 1 ? " (and " + std::to_string(bad - 1) + " more)" : "";
        warnOnce("preferences " + file_.string() + ": line " + std::to_string(firstBad) + more +
                 " cannot be read; ignored");
    }
    return levels;
}

std::optional<int> PreferenceStore::read(uint16_t handle, const std::string& product) const {
    std::string error;
    auto levels = load(error);
    if (!levels) {
        warnOnce(error);
        return std::nullopt;
    }
    const Key key{handle, product};
    auto it = levels->find(key);
    if (auto u = pending_.find(key); u != pending_.end())
        return applied(u->second, it != levels->end() ? it->second : u->second.base);
    if (it == levels->end()) return std::nullopt;
    return it->second;
}

int PreferenceStore::applied(const Unsaved& u, int now) {
    const long result = u.outright ? u.level : long(now) + u.level - u.base;
    return static_cast<int>(std::clamp<long>(result, 0, MaxPreferenceLevel));
}

std::optional<int> PreferenceStore::write(uint16_t handle, const std::string& product, int written,
                                          std::optional<int> last_read, int configured,
                                          std::string& error) {
    // Only a plain file is replaced (never a device or a FIFO that SKQ_STATE names); a link is
    // followed, and the file it leads to is replaced and locked.
    auto target = replacementTarget(file_, error);
    if (!target) return std::nullopt;
    std::filesystem::path lockFile = *target;
    lockFile += ".lock";
    auto lock = FileLock::exclusive(lockFile, error);
    if (!lock) return std::nullopt;

    // A file that cannot be read is kept as it is rather than replaced by this one level.
    auto levels = load(error);
    if (!levels) return std::nullopt;
    // The folder takes a replacement: tried now, so that a level that cannot be saved is
    // refused when it is written.
    {
        FileReplacement trial;
        if (!trial.begin(file_, 0644, error)) return std::nullopt;
    }
    const Key key{handle, product};
    auto it = levels->find(key);
    const int fileLevel = it != levels->end() ? it->second : configured;
    auto u = pending_.find(key);
    const int stored = u != pending_.end() ? applied(u->second, fileLevel) : fileLevel;
    long result = last_read ? long(stored) + written - *last_read : written;
    int level = static_cast<int>(std::clamp<long>(result, 0, MaxPreferenceLevel));
    const bool outright = !last_read || (u != pending_.end() && u->second.outright);
    pending_[key] = Unsaved{fileLevel, level, outright};
    return level;
}

bool PreferenceStore::save(std::string& error) {
    if (pending_.empty()) return true;
    std::map<Key, Unsaved> unsaved;
    unsaved.swap(pending_);
    std::filesystem::path lockFile = file_;
    lockFile += ".lock";
    auto lock = FileLock::exclusive(lockFile, error);
    if (!lock) return false;
    auto levels = load(error);
    if (!levels) return false;
    for (const auto& [key, u] : unsaved) {
        auto it = levels->find(key);
        (*levels)[key] = applied(u, it != levels->end() ? it->second : u.base);
    }
    return replace(*levels, error);
}

bool PreferenceStore::replace(const std::map<Key, int>& levels, std::string& error) const {
    std::string text = "# SKQ device preference levels: handle, level, product\n";
    for (const auto& [k, v] : levels)
        text += std::to_string(k.first) + " " + std::to_string(v) + " " + k.second + "\n";

    // A fresh temporary (never one that is already there), on disk before it takes the old
    // file's place.
    FileReplacement replacement;
    if (!replacement.begin(file_, 0644, error)) return false;
    if (!replacement.write(text.data(), text.size())) {
        error = "cannot write " + file_.string() + ": " + std::strerror(errno);
        return false;
    }
    return replacement.commit(error);
}

}  // namespace skq::driver
