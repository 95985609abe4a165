// Opening and closing devices: the driver's open and close, and the device's timer-tick service.
#include <cstring>

#include "guest/talmo/talmo.h"

namespace skq {

using namespace talmo;

namespace {

// The tag at the start of a services table, compared byte for byte, case included.
bool hasTag(FarPtr table, const char (&tag)[5]) {
    char name[4];
    machine().memory().readBytes(table, {reinterpret_cast<uint8_t*>(name), sizeof name});
    return std::memcmp(name, tag, sizeof name) == 0;
}

}  // namespace

FarPtr TALMOOpenADevice(int16_t han, int16_t apiset, FarPtr memptr) {
    // The driver gets only the block's segment, so the block must start on it.
    if (memptr.off != 0) return {};
    Regs r;
    r.ax = DriverFunction;
    r.bx = SF_OPEN;
    r.cx = static_cast<uint16_t>(han);
    r.dx = static_cast<uint16_t>(apiset);
    r.si = memptr.seg;
    machine().int86(DriverInterrupt, r);
    const FarPtr table(r.si, r.cx);
    if (table.isNull()) return {};

    // The table exists now, so its tick entry may be called from the timer interrupt. A full
    // timer table is not an error: the device then gets no timer calls.
    const int pair = finddoreg(han);
    if (pair < 0) return table;
    const int32_t divisor = TALMORateToDivisor(statics().doreg[pair].ticks);
    if (hasTag(table, "WAVS"))
        TALMORegisterTimer(han, load<WaveServices>(table).wsTimerTick, divisor);
    if (hasTag(table, "MIDS"))
        TALMORegisterTimer(han, load<MIDIServices>(table).msTimerTick, divisor);
    return table;
}

void TALMOCloseDevice(int16_t han) {
    // The timer slot goes before the driver is asked to close, so no tick reaches a closed device.
    TALMORegisterTimer(han, {}, 0);
    TALMOFreePatchBank(han);
    Regs r;
    r.ax = DriverFunction;
    r.bx = SF_CLOSE;
    r.cx = static_cast<uint16_t>(han);
    machine().int86(DriverInterrupt, r);
}

}  // namespace skq
