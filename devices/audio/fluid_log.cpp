/*
 * Keeps FluidSynth's latest panic or error text in one mutex-guarded string until a caller takes
 * it, and silences its other messages.
 */
#include "devices/audio/fluid_log.h"

#include <fluidsynth.h>

#include <mutex>

namespace skq::devices {

namespace {

std::mutex logMutex;
std::string lastFluidError;

void keepFluidError(int, const char* message, void*) {
    std::lock_guard lock(logMutex);
    lastFluidError = message ? message : "";
}
void dropFluidMessage(int, const char*, void*) {}

}  // namespace

// Must run before the first call that loads the library, or the reason for a failed load is lost.
void routeFluidLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        fluid_set_log_function(FLUID_PANIC, keepFluidError, nullptr);
        fluid_set_log_function(FLUID_ERR, keepFluidError, nullptr);
        fluid_set_log_function(FLUID_WARN, dropFluidMessage, nullptr);
        fluid_set_log_function(FLUID_INFO, dropFluidMessage, nullptr);
        fluid_set_log_function(FLUID_DBG, dropFluidMessage, nullptr);
    });
}

std::string takeFluidError() {
    std::lock_guard lock(logMutex);
    std::string e;
    // The swap empties the store, so a second take returns an empty string.
    e.swap(lastFluidError);
    return e;
}

}  // namespace skq::devices
