// A patch for the wavetable device, straight to its backend: in one call as from memory, then in
// blocks as from disk (the first byte picks their size), and notes that would sound it. Each
// block is a copy of its own, so that a read past it is seen. A patch that reads as a SoundFont
// is also split as mkpatchlib splits one: each patch's size, worked out before it is made, is
// the size it is written at, and one past the bound is not made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/backends.h"
#include "devices/wavetable/soundfont.h"

namespace {

// The most a patch of the split may take here: a few shared samples already pass it.
constexpr uint64_t MaxSplitPatchBytes = 16u << 20;

void split(const std::vector<uint8_t>& bytes) {
    namespace sf2 = skq::sf2;
    const sf2::ReadResult read = sf2::read(bytes);
    if (!read.whole()) return;
    for (int p = 0; p < 256; ++p) {
        const uint64_t expected = sf2::patchBytes(read.font, p);
        if (expected > MaxSplitPatchBytes) continue;
        const auto patch =
            p < 128 ? sf2::melodicPatch(read.font, p) : sf2::percussionPatch(read.font, p - 128);
        if ((patch ? sf2::write(*patch).size() : 0) != expected) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace skq::devices;
    if (size == 0) return 0;
    split(std::vector<uint8_t>(data + 1, data + size));
    WavetableSettings settings;
    settings.render.output.mode = OutputMode::None;
    settings.memory_kib = 64;
    settings.patches.block_size = uint16_t(1 + data[0] * 16);
    const std::vector<uint8_t> patch(data + 1, data + size);
    DeviceClock clock;
    std::string error;
    auto device = makeBackend(clock, settings, error);
    if (!device || !device->open(error)) return 0;
    auto send = [&](std::vector<uint8_t> msg, uint64_t now) { device->message(msg, now); };

    if (patch.size() <= MaxPatchBlockBytes) {
        const std::vector<uint8_t> whole = patch;
        PatchBlock b;
        b.null = false;
        b.length = uint32_t(whole.size());
        b.bytes = whole;
        device->preLoadPatch(0, 0, b, 1);
    }
    size_t at = 0;
    while (at < patch.size()) {
        const uint16_t asked = device->preLoadPatch(9, 36, PatchBlock{}, 2).value;
        if (asked == 0) break;
        const size_t n = std::min<size_t>(asked, patch.size() - at);
        const std::vector<uint8_t> block(patch.begin() + ptrdiff_t(at),
                                         patch.begin() + ptrdiff_t(at + n));
        PatchBlock b;
        b.null = false;
        b.length = uint32_t(n);
        b.bytes = block;
        device->preLoadPatch(9, 36, b, 2);
        at += n;
    }
    send({0xC0, 0}, 3);
    send({0x90, 60, 100}, 4);
    send({0x99, 36, 100}, 5);
    device->timerTick(6);
    send({0x80, 60, 0}, 7);
    device->close();
    return 0;
}
