// FluidSynth is loaded when a device first calls it, not when a program starts: the library
// brings some sixty more (audio servers, SDL, X11), whose loading took most of a program's
// start-up, and a run on the FM device, the capture device or a port never needs them.
// The calls the kit makes are defined here under FluidSynth's own names and go to the library
// once it is loaded. When it cannot be loaded, a call fails as FluidSynth reports failure (a
// null object, FLUID_FAILED) and the reason goes to the error log function set, so that the
// caller's message names it.
#include "devices/audio/fluid_library.h"

#include <dlfcn.h>
#include <fluidsynth.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

// Every FluidSynth function the kit calls: the one list of names behind the table and the
// loader below.
#define SKQ_FLUID_FUNCTIONS(X)            \
    X(delete_fluid_audio_driver)          \
    X(delete_fluid_settings)              \
    X(delete_fluid_synth)                 \
    X(fluid_is_soundfont)                 \
    X(fluid_set_log_function)             \
    X(fluid_settings_foreach_option)      \
    X(fluid_settings_setint)              \
    X(fluid_settings_setnum)              \
    X(fluid_settings_setstr)              \
    X(fluid_sfloader_set_callbacks)       \
    X(fluid_synth_add_sfloader)           \
    X(fluid_synth_all_sounds_off)         \
    X(fluid_synth_cc)                     \
    X(fluid_synth_channel_pressure)       \
    X(fluid_synth_get_active_voice_count) \
    X(fluid_synth_get_internal_bufsize)   \
    X(fluid_synth_get_polyphony)          \
    X(fluid_synth_get_voicelist)          \
    X(fluid_synth_key_pressure)           \
    X(fluid_synth_noteoff)                \
    X(fluid_synth_noteon)                 \
    X(fluid_synth_pitch_bend)             \
    X(fluid_synth_program_change)         \
    X(fluid_synth_program_select)         \
    X(fluid_synth_sfload)                 \
    X(fluid_synth_sfunload)               \
    X(fluid_synth_sysex)                  \
    X(fluid_synth_system_reset)           \
    X(fluid_synth_unset_program)          \
    X(fluid_voice_get_id)                 \
    X(fluid_synth_write_float)            \
    X(fluid_synth_write_s16)              \
    X(new_fluid_audio_driver2)            \
    X(new_fluid_defsfloader)              \
    X(new_fluid_settings)                 \
    X(new_fluid_synth)

struct Library {
#define SKQ_FLUID_SLOT(name) decltype(&::name) name = nullptr;
    SKQ_FLUID_FUNCTIONS(SKQ_FLUID_SLOT)
#undef SKQ_FLUID_SLOT
    bool loaded = false;
    void* handle = nullptr;  // the library's, to find what it brought (its OpenMP)
};

// The log functions the kit set, by level, given to the library when it comes; the error one
// also hears why it could not be loaded.
constexpr int LogLevels = FLUID_DBG + 1;
fluid_log_function_t logFunctions[LogLevels] = {};
void* logData[LogLevels] = {};
std::atomic<const Library*> loadedLibrary{nullptr};

const Library& library() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = dlopen(SKQ_FLUIDSYNTH_SONAME, RTLD_NOW | RTLD_LOCAL);
        std::string why = handle ? "" : dlerror();
        bool whole = handle != nullptr;
#define SKQ_FLUID_LOAD(name)                                                        \
    if (whole) {                                                                    \
        lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));       \
        if (!lib.name) whole = false, why = SKQ_FLUIDSYNTH_SONAME " has no " #name; \
    }
        SKQ_FLUID_FUNCTIONS(SKQ_FLUID_LOAD)
#undef SKQ_FLUID_LOAD
        if (!whole) {
            lib = Library{};
            if (logFunctions[FLUID_ERR])
                logFunctions[FLUID_ERR](FLUID_ERR, ("cannot load " + why).c_str(),
                                        logData[FLUID_ERR]);
            return;
        }
        lib.loaded = true;
        lib.handle = handle;
        for (int level = 0; level < LogLevels; ++level)
            if (logFunctions[level])
                lib.fluid_set_log_function(level, logFunctions[level], logData[level]);
        loadedLibrary = &lib;
    });
    return lib;
}

}  // namespace

namespace skq::devices {

void fluidLoadsOnOneThread() {
    const Library& l = library();
    if (!l.loaded) return;
    using SetThreads = void (*)(int);
    // The library is loaded apart from the process's symbols: its OpenMP is found through it.
    if (auto set = reinterpret_cast<SetThreads>(dlsym(l.handle, "omp_set_num_threads"))) set(1);
}

}  // namespace skq::devices

// The calls, each given to the library, or failing as FluidSynth's would.
extern "C" {

// Setting a log function does not load the library: it is kept until the library comes.
fluid_log_function_t fluid_set_log_function(int level, fluid_log_function_t fun, void* data) {
    if (level < 0 || level >= LogLevels) return nullptr;
    fluid_log_function_t before = logFunctions[level];
    logFunctions[level] = fun;
    logData[level] = data;
    if (const Library* l = loadedLibrary) l->fluid_set_log_function(level, fun, data);
    return before;
}

fluid_settings_t* new_fluid_settings(void) {
    const Library& l = library();
    return l.loaded ? l.new_fluid_settings() : nullptr;
}

void delete_fluid_settings(fluid_settings_t* settings) {
    if (const Library& l = library(); l.loaded) l.delete_fluid_settings(settings);
}

int fluid_settings_setint(fluid_settings_t* settings, const char* name, int val) {
    const Library& l = library();
    return l.loaded ? l.fluid_settings_setint(settings, name, val) : FLUID_FAILED;
}

int fluid_settings_setnum(fluid_settings_t* settings, const char* name, double val) {
    const Library& l = library();
    return l.loaded ? l.fluid_settings_setnum(settings, name, val) : FLUID_FAILED;
}

int fluid_settings_setstr(fluid_settings_t* settings, const char* name, const char* str) {
    const Library& l = library();
    return l.loaded ? l.fluid_settings_setstr(settings, name, str) : FLUID_FAILED;
}

void fluid_settings_foreach_option(fluid_settings_t* settings, const char* name, void* data,
                                   fluid_settings_foreach_option_t func) {
    if (const Library& l = library(); l.loaded)
        l.fluid_settings_foreach_option(settings, name, data, func);
}

fluid_synth_t* new_fluid_synth(fluid_settings_t* settings) {
    const Library& l = library();
    return l.loaded ? l.new_fluid_synth(settings) : nullptr;
}

void delete_fluid_synth(fluid_synth_t* synth) {
    if (const Library& l = library(); l.loaded) l.delete_fluid_synth(synth);
}

int fluid_is_soundfont(const char* filename) {
    const Library& l = library();
    return l.loaded ? l.fluid_is_soundfont(filename) : 0;
}

int fluid_synth_sfload(fluid_synth_t* synth, const char* filename, int reset_presets) {
    const Library& l = library();
    return l.loaded ? l.fluid_synth_sfload(synth, filename, reset_presets) : FLUID_FAILED;
}

int fluid_synth_noteon(fluid_synth_t* synth, int chan, int key, int vel) {
    return library().fluid_synth_noteon(synth, chan, key, vel);
}

int fluid_synth_noteoff(fluid_synth_t* synth, int chan, int key) {
    return library().fluid_synth_noteoff(synth, chan, key);
}

int fluid_synth_key_pressure(fluid_synth_t* synth, int chan, int key, int val) {
    return library().fluid_synth_key_pressure(synth, chan, key, val);
}

int fluid_synth_cc(fluid_synth_t* synth, int chan, int ctrl, int val) {
    return library().fluid_synth_cc(synth, chan, ctrl, val);
}

int fluid_synth_program_change(fluid_synth_t* synth, int chan, int program) {
    return library().fluid_synth_program_change(synth, chan, program);
}

int fluid_synth_channel_pressure(fluid_synth_t* synth, int chan, int val) {
    return library().fluid_synth_channel_pressure(synth, chan, val);
}

int fluid_synth_pitch_bend(fluid_synth_t* synth, int chan, int val) {
    return library().fluid_synth_pitch_bend(synth, chan, val);
}

int fluid_synth_sysex(fluid_synth_t* synth, const char* data, int len, char* response,
                      int* response_len, int* handled, int dryrun) {
    return library().fluid_synth_sysex(synth, data, len, response, response_len, handled, dryrun);
}

int fluid_synth_system_reset(fluid_synth_t* synth) {
    return library().fluid_synth_system_reset(synth);
}

int fluid_synth_all_sounds_off(fluid_synth_t* synth, int chan) {
    return library().fluid_synth_all_sounds_off(synth, chan);
}

int fluid_synth_get_polyphony(fluid_synth_t* synth) {
    return library().fluid_synth_get_polyphony(synth);
}

int fluid_synth_get_internal_bufsize(fluid_synth_t* synth) {
    return library().fluid_synth_get_internal_bufsize(synth);
}

int fluid_synth_get_active_voice_count(fluid_synth_t* synth) {
    return library().fluid_synth_get_active_voice_count(synth);
}

int fluid_synth_write_s16(fluid_synth_t* synth, int len, void* lout, int loff, int lincr,
                          void* rout, int roff, int rincr) {
    return library().fluid_synth_write_s16(synth, len, lout, loff, lincr, rout, roff, rincr);
}

int fluid_synth_write_float(fluid_synth_t* synth, int len, void* lout, int loff, int lincr,
                            void* rout, int roff, int rincr) {
    return library().fluid_synth_write_float(synth, len, lout, loff, lincr, rout, roff, rincr);
}

fluid_audio_driver_t* new_fluid_audio_driver2(fluid_settings_t* settings, fluid_audio_func_t func,
                                              void* data) {
    const Library& l = library();
    return l.loaded ? l.new_fluid_audio_driver2(settings, func, data) : nullptr;
}

void delete_fluid_audio_driver(fluid_audio_driver_t* driver) {
    if (const Library& l = library(); l.loaded) l.delete_fluid_audio_driver(driver);
}

// What the wavetable device uses to load patches from memory and to follow its voices.
fluid_sfloader_t* new_fluid_defsfloader(fluid_settings_t* settings) {
    const Library& l = library();
    return l.loaded ? l.new_fluid_defsfloader(settings) : nullptr;
}

int fluid_sfloader_set_callbacks(fluid_sfloader_t* loader, fluid_sfloader_callback_open_t open,
                                 fluid_sfloader_callback_read_t read,
                                 fluid_sfloader_callback_seek_t seek,
                                 fluid_sfloader_callback_tell_t tell,
                                 fluid_sfloader_callback_close_t close) {
    const Library& l = library();
    return l.loaded ? l.fluid_sfloader_set_callbacks(loader, open, read, seek, tell, close)
                    : FLUID_FAILED;
}

void fluid_synth_add_sfloader(fluid_synth_t* synth, fluid_sfloader_t* loader) {
    if (const Library& l = library(); l.loaded) l.fluid_synth_add_sfloader(synth, loader);
}

int fluid_synth_sfunload(fluid_synth_t* synth, int id, int reset_presets) {
    const Library& l = library();
    return l.loaded ? l.fluid_synth_sfunload(synth, id, reset_presets) : FLUID_FAILED;
}

int fluid_synth_program_select(fluid_synth_t* synth, int chan, int sfont_id, int bank_num,
                               int preset_num) {
    return library().fluid_synth_program_select(synth, chan, sfont_id, bank_num, preset_num);
}

int fluid_synth_unset_program(fluid_synth_t* synth, int chan) {
    return library().fluid_synth_unset_program(synth, chan);
}

void fluid_synth_get_voicelist(fluid_synth_t* synth, fluid_voice_t* buf[], int bufsize, int ID) {
    library().fluid_synth_get_voicelist(synth, buf, bufsize, ID);
}

unsigned int fluid_voice_get_id(const fluid_voice_t* voice) {
    return library().fluid_voice_get_id(voice);
}

}  // extern "C"
