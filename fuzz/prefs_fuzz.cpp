// The preference state file as the resident driver reads it (devrank's listing) and rewrites it
// (devrank raising every level).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace skq::fuzz;
    static const std::string config = captureDevice() + captureDevice("", "Second");
    const std::string state(reinterpret_cast<const char*>(data), size);
    writeFile("preferences", state);
    runDevrank(config, {});
    writeFile("preferences", state);
    runDevrank(config, {"+"});
    return 0;
}
