// A file read whole into memory with a bound on its size, by read(2) retried on EINTR: a read
// error, a folder or a file that never ends is a reason to report, never an exception.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace skq::files {

// The bytes of the file at path, at most max_bytes of them. Nothing when it does not open, is a
// folder, a read fails, or it holds more than max_bytes; why is then what went wrong in a few
// words ("cannot be read: Input/output error", "larger than 1048576 bytes").
[[nodiscard]] std::optional<std::string> readBoundedFile(const std::filesystem::path& path,
                                                         size_t max_bytes, std::string& why);

// The first max_bytes of the file at path, or all of a shorter one: for a reader that never looks
// further. Nothing when it does not open, is a folder or a read fails.
[[nodiscard]] std::optional<std::string> readFileStart(const std::filesystem::path& path,
                                                       size_t max_bytes, std::string& why);

}  // namespace skq::files
