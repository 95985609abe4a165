// A driver configuration through its parser as the resident driver installs it, then devrank's
// listing of every device it describes. Names with a folder in them are refused, so that a
// device never writes outside the scratch folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace skq::fuzz;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find_first_of("/\\") != std::string::npos) return -1;
    if (text.find("..") != std::string::npos) return -1;
    runDevrank(text, {"V1"});
    return 0;
}
