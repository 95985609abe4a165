#include "driver/preferences.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "driver/file_lock.h"

namespace skq::driver {

std::filesystem::path PreferenceStore::pathFromEnvironment() {
    if (const char* s = std::getenv("SKQ_STATE"); s && *s) return s;
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
        base = x;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "/tmp") / ".local" / "state";
    }
    return base / "skq" / "preferences";
}

std::map<PreferenceStore::Key, int> PreferenceStore::load() const {
    std::map<Key, int> levels;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        long handle = 0, level = 0;
        if (!(fields >> handle >> level) || handle < 1 || handle > 0xFFFF || level < 0) continue;
        std::string product;
        std::getline(fields, product);
        if (!product.empty() && product[0] == ' ') product.erase(0, 1);
        levels[{static_cast<uint16_t>(handle), product}] =
            static_cast<int>(std::min<long>(level, MaxPreferenceLevel));
    }
    return levels;
}

std::optional<int> PreferenceStore::read(uint16_t handle, const std::string& product) const {
    auto levels = load();
    auto it = levels.find({handle, product});
    if (it == levels.end()) return std::nullopt;
    return it->second;
}

std::optional<int> PreferenceStore::write(uint16_t handle, const std::string& product, int written,
                                          std::optional<int> last_read, int configured,
                                          std::string& error) {
    std::filesystem::path lockFile = file_;
    lockFile += ".lock";
    auto lock = FileLock::exclusive(lockFile, error);
    if (!lock) return std::nullopt;

    auto levels = load();
    Key key{handle, product};
    auto it = levels.find(key);
    int stored = it != levels.end() ? it->second : configured;
    long result = last_read ? long(stored) + written - *last_read : written;
    int level = static_cast<int>(std::clamp<long>(result, 0, MaxPreferenceLevel));
    levels[key] = level;

    std::string text = "# SKQ device preference levels: handle, level, product\n";
    for (const auto& [k, v] : levels)
        text += std::to_string(k.first) + " " + std::to_string(v) + " " + k.second + "\n";

    std::filesystem::path temp = file_;
    temp += ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + temp.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int writeErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), file_.c_str()) != 0) {
        error = "cannot replace " + file_.string() + ": " + std::strerror(ok ? errno : writeErrno);
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    return level;
}

}  // namespace skq::driver
