// Where things live in the machine's memory. Segments are paragraph numbers.
#pragma once
#include <cstdint>

namespace skq::layout {

constexpr uint32_t MemorySize = 0x110000;  // 1 MiB + 64 KiB (the high memory area)

constexpr uint16_t VectorTableSegment = 0x0000;  // 256 far vectors at 0000:0000
constexpr uint16_t BiosDataSegment = 0x0040;
constexpr uint16_t BiosTickCountOffset = 0x006C;     // 32-bit tick count at 0040:006C
constexpr uint16_t BiosCodeSegment = 0xF000;         // the BIOS's own handlers
constexpr uint16_t BiosTimerHandlerOffset = 0xFEA5;  // its timer interrupt handler

constexpr uint16_t ProgramCodeSegment = 0x0600;  // the program's and the library's far routines
constexpr uint16_t ProgramDataSegment = 0x0700;  // program statics that the driver reaches (64 KiB)
constexpr uint16_t DosArenaSegment = 0x1700;     // first paragraph of the DOS memory arena
constexpr uint16_t DosArenaLimit = 0xA000;       // conventional memory ends below video memory
// DOS memory is counted as on a PC, from address 0: the full 640 KiB at most, and more than the
// 92 KiB below the arena, which the vectors, the BIOS data and the program take.
constexpr uint32_t MaxDosMemoryKib = uint32_t(DosArenaLimit) * 16 / 1024;
constexpr uint32_t BelowDosArenaKib = uint32_t(DosArenaSegment) * 16 / 1024;

constexpr uint16_t VideoSegment = 0xB800;  // colour text page, 80 x 25 cells of 2 bytes
constexpr int ScreenColumns = 80;
constexpr int ScreenRows = 25;

constexpr uint16_t DriverSegment = 0xC800;  // the resident driver's entry points

}  // namespace skq::layout
