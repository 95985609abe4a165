// Counts what the OPL3 emulator is given to do: loaded with LD_PRELOAD into a program that
// renders through libadplug's Nuked OPL3 (tuneplay on the FM device, adplay -e nuked), it stands
// in for OPL3_GenerateStream and, before each call, counts the chip's channels whose operators
// turn (frequency not 0), whose carrier is keyed, and whose carrier is 30 dB or more below its
// full level. The averages over the frames rendered go to the file named by OPL_CHANNELS_OUT,
// rewritten every second of frames, since a program may leave by _exit.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <adplug/nukedopl.h>
}

namespace {

using Generate = void (*)(opl3_chip*, Bit16s*, Bit32u);

struct Totals {
    double frames = 0, turning = 0, keyed = 0, quiet = 0;
    double next_report = 0;
};
Totals totals;

constexpr Bit16s ThirtyDecibels = 0xA0;  // in the envelope's 0.1875 dB steps

void report() {
    const char* path = std::getenv("OPL_CHANNELS_OUT");
    if (path == nullptr || totals.frames == 0) return;
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%.0f %.3f %.3f %.3f\n", totals.frames, totals.turning / totals.frames,
                     totals.keyed / totals.frames, totals.quiet / totals.frames);
        std::fclose(f);
    }
}

}  // namespace

extern "C" void OPL3_GenerateStream(opl3_chip* chip, Bit16s* out, Bit32u frames) {
    static const auto real = reinterpret_cast<Generate>(dlsym(RTLD_NEXT, "OPL3_GenerateStream"));
    int turning = 0, keyed = 0, quiet = 0;
    for (const opl3_channel& c : chip->channel) {
        if (c.f_num == 0) continue;
        ++turning;
        keyed += c.slots[1]->key != 0;
        quiet += c.slots[1]->eg_out >= ThirtyDecibels;
    }
    totals.frames += frames;
    totals.turning += double(turning) * frames;
    totals.keyed += double(keyed) * frames;
    totals.quiet += double(quiet) * frames;
    real(chip, out, frames);
    if (totals.frames >= totals.next_report) {
        totals.next_report = totals.frames + 44100;
        report();
    }
}
