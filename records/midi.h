// What MIDI itself fixes, written once for the player, the driver, the devices and the tools:
// status bytes, controller numbers, and how many bytes a message has by its status byte.
#pragma once
#include <cstddef>
#include <cstdint>

namespace skq::midi {

// Channel message kinds: the high nibble of the status byte, the channel in the low one.
constexpr uint8_t NoteOff = 0x80;
constexpr uint8_t NoteOn = 0x90;
constexpr uint8_t PolyPressure = 0xA0;
constexpr uint8_t ControlChange = 0xB0;
constexpr uint8_t ProgramChange = 0xC0;
constexpr uint8_t ChannelPressure = 0xD0;
constexpr uint8_t PitchBend = 0xE0;

// System messages.
constexpr uint8_t SysexStart = 0xF0;
constexpr uint8_t SysexEnd = 0xF7;  // in a Standard MIDI File also the escape of other bytes
constexpr uint8_t FirstRealTime = 0xF8;
constexpr uint8_t ActiveSensing = 0xFE;
constexpr uint8_t SystemReset = 0xFF;  // in a Standard MIDI File the meta event instead

// General MIDI plays its percussion sounds on the tenth channel, whatever its program.
constexpr uint8_t PercussionChannel = 9;

// Controller numbers.
constexpr uint8_t CcModulation = 1;
constexpr uint8_t CcDataEntry = 6;
constexpr uint8_t CcVolume = 7;
constexpr uint8_t CcPan = 10;
constexpr uint8_t CcExpression = 11;
constexpr uint8_t CcDataEntryFine = 38;
constexpr uint8_t CcSustain = 64;
constexpr uint8_t CcSostenuto = 66;
constexpr uint8_t CcNrpnLsb = 98;
constexpr uint8_t CcNrpnMsb = 99;
constexpr uint8_t CcRpnLsb = 100;
constexpr uint8_t CcRpnMsb = 101;
constexpr uint8_t CcAllSoundOff = 120;
constexpr uint8_t CcResetControllers = 121;
constexpr uint8_t CcAllNotesOff = 123;  // 124 to 127 (omni and mono/poly modes) end all notes too

// Bytes of a message, status byte included, for a status byte that starts one; 0 where the
// length is not fixed by the status (F0 runs to its F7) or the byte starts nothing (F4, F5 and
// a lone F7).
constexpr size_t messageLength(uint8_t status) {
    if (status < 0x80) return 0;
    if (status < SysexStart) {
        const uint8_t kind = status & 0xF0;
        return kind == ProgramChange || kind == ChannelPressure ? 2 : 3;
    }
    if (status >= FirstRealTime) return 1;
    switch (status) {
        case 0xF1:  // MTC quarter frame
        case 0xF3:  // song select
            return 2;
        case 0xF2:  // song position pointer
            return 3;
        case 0xF6:  // tune request
            return 1;
        default:
            return 0;
    }
}

// Data bytes that follow a status byte of a message of fixed length; 0 for the others.
constexpr size_t dataBytes(uint8_t status) {
    const size_t n = messageLength(status);
    return n > 0 ? n - 1 : 0;
}

static_assert(messageLength(NoteOn) == 3 && messageLength(ProgramChange | 9) == 2);
static_assert(dataBytes(0xF2) == 2 && dataBytes(0xF4) == 0 && dataBytes(ActiveSensing) == 0);

}  // namespace skq::midi
