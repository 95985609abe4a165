/*
 * Turns DOS names into host paths and keeps a table from DOS handles to open C streams. A name is
 * resolved, opened and entered under a free handle; later calls look that handle up first and
 * report failure when it is absent. The position lives in the C stream, so reads into machine
 * memory, reads into host memory and seeks on one handle all move the same one. DosStream owns a
 * single handle and calls back into the DosFiles it came from, which must therefore outlive it.
 */
#include "machine/dos_files.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "machine/memory.h"

namespace fs = std::filesystem;

namespace skq {

namespace {

constexpr uint16_t FirstHandle = 5;  // 0 to 4 are DOS's standard devices
constexpr size_t MaxDirectRead = 65535;

// The entry of folder whose name matches name ignoring case, if there is one.
std::optional<fs::path> findIgnoringCase(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    // An empty folder means a relative name, so the current folder is listed. An error in ec ends
    // the loop and counts as no match; if several entries differ only in case, the first one
    // listed wins.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (strcasecmp(entry.c_str(), name.c_str()) == 0) return folder / entry;
    }
    return std::nullopt;
}

// Each component that does not exist as written is looked up ignoring case in its folder.
fs::path matchCase(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    fs::path built;
    bool first = true;
    for (const auto& part : path) {
        const std::string name = part.string();
        // The root is taken over as it is, since it has no parent folder to search.
        if (first && path.has_root_path() && part == path.root_path()) {
            built = part;
            first = false;
            continue;
        }
        first = false;
        fs::path next = built / part;
        // Each lookup uses the part already corrected: for /d/LIB/x.bnk with /d/lib/X.BNK on disk,
        // built goes from /d to /d/lib to /d/lib/X.BNK.
        if (name != "." && name != ".." && !fs::exists(next, ec)) {
            if (auto found = findIgnoringCase(built, name)) next = *found;
        }
        built = std::move(next);
    }
    // If some component has no match, the path comes back as written, not half corrected.
    return fs::exists(built, ec) ? built : path;
}

}  // namespace

DosFiles::DosFiles(Memory& memory, fs::path drive_c, std::map<char, fs::path> drives)
    : memory_(memory), driveC_(std::move(drive_c)), drives_(std::move(drives)) {}

fs::path DosFiles::driveFolder(char letter) const {
    // The map is searched with the upper-case letter, so its keys must be upper case.
    const char up = char(std::toupper(static_cast<unsigned char>(letter)));
    if (up == 'C') return driveC_;
    const auto drive = drives_.find(up);
    return drive == drives_.end() ? fs::path() : drive->second;
}

std::optional<fs::path> DosFiles::resolve(const std::string& dos_name) const {
    std::string name = dos_name;
    fs::path base;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        base = driveFolder(name[0]);
        if (base.empty()) return std::nullopt;
        // Joining an absolute path onto base would discard base, so the leading slashes have to
        // go: C:\X would otherwise end up as the host's /X.
        name = name.substr(2);
        // A drive's current folder is its root.
        while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
    } else if (!name.empty() && name[0] == '\\') {
        // Only a leading backslash selects drive C; a leading forward slash stays an absolute host
        // path.
        base = driveFolder('C');
        if (base.empty()) return std::nullopt;
        while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
    }
    // Done after the prefix tests, which still need to tell the two slashes apart.
    std::replace(name.begin(), name.end(), '\\', '/');
    fs::path path = base.empty() ? fs::path(name) : base / name;
    return matchCase(path);
}

std::optional<uint16_t> DosFiles::open(const std::string& dos_name) {
    const auto path = resolve(dos_name);
    if (!path) return std::nullopt;
    std::error_code ec;
    // On Linux fopen can open a folder for reading, and only the reads would then fail.
    if (fs::is_directory(*path, ec)) return std::nullopt;
    std::FILE* f = std::fopen(path->c_str(), "rb");
    if (!f) return std::nullopt;
    // The lowest free number is taken, so closed handles are reused: with 5 and 7 open, the next
    // is 6.
    uint16_t handle = FirstHandle;
    while (open_.count(handle)) ++handle;
    open_[handle].reset(f);
    return handle;
}

std::optional<uint16_t> DosFiles::read(uint16_t handle, FarPtr dest, uint16_t count) {
    auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    std::vector<uint8_t> buf(std::min<size_t>(count, MaxDirectRead));
    const size_t n = std::fread(buf.data(), 1, buf.size(), it->second.get());
    // A short count alone is just the end of the file. On a read error nothing is copied to dest,
    // even if some bytes had arrived.
    if (n < buf.size() && std::ferror(it->second.get())) return std::nullopt;
    memory_.writeBytes(dest, std::span<const uint8_t>(buf.data(), n));
    return uint16_t(n);
}

std::optional<size_t> DosFiles::readHost(uint16_t handle, void* dest, size_t count) {
    auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    const size_t n = std::fread(dest, 1, count, it->second.get());
    if (n < count && std::ferror(it->second.get())) return std::nullopt;
    return n;
}

std::optional<uint32_t> DosFiles::seek(uint16_t handle, uint32_t position) {
    auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    // Seeking past the end succeeds, and the next read then gives 0 bytes.
    if (std::fseek(it->second.get(), long(position), SEEK_SET) != 0) return std::nullopt;
    return position;
}

std::optional<uint32_t> DosFiles::tell(uint16_t handle) const {
    auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    const long at = std::ftell(it->second.get());
    if (at < 0) return std::nullopt;
    return uint32_t(at);
}

std::optional<uint32_t> DosFiles::size(uint16_t handle) const {
    auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    const long at = std::ftell(it->second.get());
    // The size is found by moving to the end, so the position saved in at must be put back for the
    // next read.
    if (at < 0 || std::fseek(it->second.get(), 0, SEEK_END) != 0) return std::nullopt;
    const long end = std::ftell(it->second.get());
    // Comes before the check of end, so that the position is restored on that failure too.
    std::fseek(it->second.get(), at, SEEK_SET);
    if (end < 0) return std::nullopt;
    return uint32_t(end);
}

bool DosFiles::close(uint16_t handle) {
    auto it = open_.find(handle);
    if (it == open_.end()) return false;
    open_.erase(it);
    return true;
}

void DosFiles::closeAll() {
    open_.clear();
}

std::optional<DosStream> DosStream::open(DosFiles& files, const std::string& dos_name) {
    auto handle = files.open(dos_name);
    if (!handle) return std::nullopt;
    DosStream s;
    s.files_ = &files;
    s.handle_ = *handle;
    // The move into the result clears files_ in s, so the destructor of s does not close the
    // handle.
    return s;
}

DosStream::DosStream(DosStream&& other) noexcept : files_(other.files_), handle_(other.handle_) {
    other.files_ = nullptr;
    other.handle_ = 0;
}

DosStream& DosStream::operator=(DosStream&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed first, or it would stay open in its DosFiles with no
        // owner.
        close();
        files_ = other.files_;
        handle_ = other.handle_;
        other.files_ = nullptr;
        other.handle_ = 0;
    }
    return *this;
}

DosStream::~DosStream() {
    close();
}

size_t DosStream::readItems(void* dest, size_t count) {
    if (!files_) return 0;
    return files_->readHost(handle_, dest, count).value_or(0);
}

bool DosStream::seek(uint32_t position) {
    return files_ && files_->seek(handle_, position).has_value();
}

uint32_t DosStream::tell() const {
    if (!files_) return 0;
    return files_->tell(handle_).value_or(0);
}

// Clearing files_ makes a second call harmless: the handle number may by then belong to another
// file.
void DosStream::close() {
    if (files_) files_->close(handle_);
    files_ = nullptr;
    handle_ = 0;
}

}  // namespace skq
