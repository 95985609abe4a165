// Device discovery and query through the resident driver, and DOS memory blocks.
#include "guest/talmo/talmo.h"

namespace skq {

namespace talmo {

Statics& statics() {
    return machine().local<Statics>("talmo");
}

int finddoreg(int16_t han) {
    const DeviceRate* doreg = statics().doreg;
    for (int i = 1; i < DoregPairs; ++i)
        if (doreg[i].handle == han) return i;
    return -1;
}

}  // namespace talmo

using namespace talmo;

namespace {

Regs driverRegs(DriverSubFunction sub) {
    Regs r;
    r.ax = DriverFunction;
    r.bx = sub;
    return r;
}

// Remember the timer rate of a wave or MIDI device whose general record is at gd, unless the
// handle already has a pair (its first rate stays) or the device wants no timer calls.
void rememberRate(int16_t han, FarPtr gd) {
    const auto rec = load<GeneralDeviceClass>(gd);
    int16_t ticks = 0;
    if (rec.gdclassid == DEVCLASS_WAVE)
        ticks = rec.u.gdwi.witimerticks;
    else if (rec.gdclassid == DEVCLASS_MIDI)
        ticks = rec.u.gdmi.mitimerticks;
    if (finddoreg(han) >= 0 || ticks == 0) return;
    const int free = finddoreg(0);
    if (free >= 0) statics().doreg[free] = {han, ticks};
}

}  // namespace

int16_t TALMOFindADevice(int16_t cls) {
    int16_t& lh = statics().lh;
    if (cls == -1) {
        lh = 0;
        return 0;
    }
    Regs r = driverRegs(SF_FIND);
    r.cx = static_cast<uint16_t>(lh);
    r.dx = static_cast<uint16_t>(cls);
    machine().int86(DriverInterrupt, r);
    lh = static_cast<int16_t>(r.cx);
    return lh;
}

uint32_t TALMOQueryDevice(int16_t han, int16_t query, uint32_t ptr) {
    Regs r = driverRegs(SF_QUERY);
    r.cx = static_cast<uint16_t>(han);
    r.dx = static_cast<uint16_t>(query);
    r.si = static_cast<uint16_t>(ptr >> 16);
    r.di = static_cast<uint16_t>(ptr);
    machine().int86(DriverInterrupt, r);
    if (r.ax != DriverSuccess) return 0;
    const uint32_t result = (uint32_t(r.si) << 16) | r.di;
    // The record is read where the driver says it put it, not at ptr.
    if (query == QC_GENERAL && result != 0) rememberRate(han, FarPtr::fromDword(result));
    return result;
}

// A block of siz / 16 + 2 paragraphs. Sizes whose count would not fit 16 bits, and negative
// sizes, get no block.
FarPtr AllocateBuffer(int32_t siz) {
    constexpr int32_t MaxBytes = (0xFFFF - 2) * 16 + 15;  // 1,048,543
    if (siz < 0 || siz > MaxBytes) return {};
    const auto paragraphs = static_cast<uint16_t>(siz / 16 + 2);
    const auto segment = machine().dos().allocate(paragraphs);
    if (!segment) return {};
    return FarPtr(*segment, 0);
}

void FreeBuffer(FarPtr p) {
    (void)machine().dos().release(p.seg);
}

}  // namespace skq
