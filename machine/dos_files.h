// DOS files: names with drive letters and either slash, mapped onto host folders, and handles
// for direct reads into machine memory (INT 21h 3Dh, 3Fh, 42h, 3Eh).
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "machine/far_ptr.h"

namespace skq {

class Memory;

class DosFiles {
  public:
    // drive_c: the host folder that drive C: stands for. Other drives come from SKQ_DRIVE_<L>.
    DosFiles(Memory& memory, std::filesystem::path drive_c,
             std::map<char, std::filesystem::path> drives = {});

    // The host path a DOS name stands for: "C:\LIB\X.BNK" under drive C's folder, "\X" under the
    // current drive's root, "/abs/host/path" as it is, anything else relative to the host's
    // current folder. When no file of that exact name exists, a case-insensitive match in the
    // same folder is used. Nothing when the drive has no folder.
    std::optional<std::filesystem::path> resolve(const std::string& dos_name) const;

    // Open for reading (binary). A DOS handle (5 and up), or nothing when it does not open.
    std::optional<uint16_t> open(const std::string& dos_name);
    // Read up to count bytes (at most 65535) from the handle's position into consecutive memory
    // at dest. Bytes read, 0 at the end of the file; nothing when the handle is not open.
    std::optional<uint16_t> read(uint16_t handle, FarPtr dest, uint16_t count);
    // Read into host memory (for streams whose bytes stay in the program, like map files).
    std::optional<size_t> readHost(uint16_t handle, void* dest, size_t count);
    // Position from the start of the file; the new position, or nothing on failure.
    std::optional<uint32_t> seek(uint16_t handle, uint32_t position);
    std::optional<uint32_t> tell(uint16_t handle) const;
    std::optional<uint32_t> size(uint16_t handle) const;
    bool close(uint16_t handle);
    void closeAll();

    uint8_t currentDrive() const { return 3; }  // 1 = A:, so 3 = C:
    std::filesystem::path driveFolder(char letter) const;

  private:
    Memory& memory_;
    std::filesystem::path driveC_;
    std::map<char, std::filesystem::path> drives_;
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::map<uint16_t, std::unique_ptr<std::FILE, Closer>> open_;  // closed when the files go
};

// A binary read stream over a DOS handle, closed when it goes (the C run time's "rb" stream).
class DosStream {
  public:
    DosStream() = default;
    static std::optional<DosStream> open(DosFiles& files, const std::string& dos_name);
    DosStream(DosStream&& other) noexcept;
    DosStream& operator=(DosStream&& other) noexcept;
    DosStream(const DosStream&) = delete;
    DosStream& operator=(const DosStream&) = delete;
    ~DosStream();

    uint16_t handle() const { return handle_; }  // the stream's DOS file handle ("fileno")
    bool isOpen() const { return files_ != nullptr; }
    // fread of count items of one byte into host memory: the number read.
    size_t readItems(void* dest, size_t count);
    bool seek(uint32_t position);
    uint32_t tell() const;
    void close();

  private:
    DosFiles* files_ = nullptr;
    uint16_t handle_ = 0;
};

}  // namespace skq
