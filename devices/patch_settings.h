// The settings of the backends that take patches from a library in blocks, and their keys:
// `block_size`, the bytes of each block a device asks for when a patch comes from disk, and
// `hold_blocks`, how many of those blocks it keeps at most until its next timer tick gives them
// back. A backend holds them as its member `patches` and includes patchKeys among its keys;
// each has its own defaults.
#pragma once
#include <concepts>
#include <cstdint>

#include "devices/setting_keys.h"

namespace skq::devices {

struct PatchSettings {
    uint16_t block_size = 16;
    uint16_t hold_blocks = 4;
    bool operator==(const PatchSettings&) const = default;
};

template <class S>
concept TakesPatches = std::same_as<decltype(S::patches), PatchSettings>;

template <TakesPatches S>
SettingKeys<S> patchKeys() {
    return {
        integerKey<S>(
            "block_size", [](auto& s) -> auto& { return s.patches.block_size; }, 1, 0x7FFF),
        integerKey<S>(
            "hold_blocks", [](auto& s) -> auto& { return s.patches.hold_blocks; }, 0, 64),
    };
}

}  // namespace skq::devices
