// Text from a file, a setting or the command line as a message line shows it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace skq {

// Each control byte as \xHH (an escape sequence would act on the terminal), and at most max
// characters, then "...". Whole UTF-8 characters stay as they are.
std::string shownText(std::string_view text, size_t max = 80);

}  // namespace skq
