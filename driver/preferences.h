// The preference levels that devrank writes, kept in a state file so that the next program
// sees them. Lines of "handle level product" (CR LF line ends too), keyed by the device's
// handle and product name; the file is replaced atomically (a fresh temporary file, flushed to
// disk, and rename) under a lock on a side file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace skq::driver {

class PreferenceStore {
  public:
    explicit PreferenceStore(std::filesystem::path file) : file_(std::move(file)) {}

    // The stored level of a device, if there is one.
    std::optional<int> read(uint16_t handle, const std::string& product) const;

    // Move the level by (written - last_read), not below 0 (with no last_read, or no stored
    // level, the written level is stored). The new level, or nothing with the reason in error.
    // The level is checked against the file and its folder under the lock, and read back from
    // now on, but kept until save(), so that the levels of one command reach the file together.
    std::optional<int> write(uint16_t handle, const std::string& product, int written,
                             std::optional<int> last_read, int configured, std::string& error);
    // Put every level written since the last save into the file at once, under the lock; each
    // moves the level the file has by as much as it was moved. False with the reason in error.
    [[nodiscard]] bool save(std::string& error);
    bool unsaved() const { return !pending_.empty(); }

    const std::filesystem::path& file() const { return file_; }

  private:
    using Key = std::pair<uint16_t, std::string>;
    // A level written and not saved yet: from base (the file's level, or the configured one) to
    // level, or set outright.
    struct Unsaved {
        int base;
        int level;
        bool outright;
    };
    // The level that an unsaved change gives over what the file has now.
    static int applied(const Unsaved& u, int now);
    // Replace the file with these levels. False with the reason in error.
    bool replace(const std::map<Key, int>& levels, std::string& error) const;
    // The file's text; empty when there is none; nothing (error says why) when it cannot be
    // read or is larger than a state file can be.
    std::optional<std::string> readText(std::string& error) const;
    // Lines that cannot be read are left out and named once.
    std::optional<std::map<Key, int>> load(std::string& error) const;
    // One line on standard error, the first time only: the file is read at every query.
    void warnOnce(const std::string& line) const;
    std::filesystem::path file_;
    mutable bool warned_ = false;
    std::map<Key, Unsaved> pending_;
};

constexpr int MaxPreferenceLevel = 0x7FFF;

}  // namespace skq::driver
