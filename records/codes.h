// The numbers of the SKQ audio driver interface: class ids, the interface version, the driver
// call, query and device-check codes. Plain numbers, for the devices as for the programs.
#pragma once
#include <cstdint>

namespace skq {

// Device class ids, also the class filter of the find call.
constexpr int16_t DEVCLASS_ANY = 0;  // the find call's filter only
constexpr int16_t DEVCLASS_WAVE = 1;
constexpr int16_t DEVCLASS_MIDI = 2;
constexpr int16_t DEVCLASS_VOLUME = 3;

// The interface version both programs require (major number in the high byte).
constexpr int16_t SKQ_VERSION = 0x0100;

// Driver call: INT 10h with AX = 4F13h and BX = sub-function.
constexpr uint8_t DriverInterrupt = 0x10;
constexpr uint16_t DriverFunction = 0x4F13;
constexpr uint16_t DriverSuccess = 0x004F;
enum DriverSubFunction : uint16_t { SF_FIND = 1, SF_QUERY = 2, SF_OPEN = 3, SF_CLOSE = 4 };

// Query codes in use.
enum QueryCode : int16_t {
    QC_GENERAL = 2,           // fill a GeneralDeviceClass buffer
    QC_HAS_VOLINFO = 3,       // non-zero when the device has a VolInfo
    QC_VOLINFO = 4,           // copy the VolInfo into a 1024-byte buffer
    QC_HAS_VOLSERVICES = 5,   // non-zero when the device has a VolServices table
    QC_VOLSERVICES = 6,       // copy the VolServices into a 1024-byte buffer
    QC_SET_MIDI_PREF = 0x13,  // new preference level of a MIDI device
    QC_SET_WAVE_PREF = 0x15,  // new preference level of a wave device
};

// Device-check codes.
enum DeviceCheckCode : int16_t {
    DC_TONES = 0x11,
    DC_PATCHTYPE = 0x12,
    DC_PREFERENCE = 0x13,
    DC_UNUSED = 0x14,
    DC_FIFOSIZES = 0x15,
    DC_DMAIRQ = 0x16,
    DC_IOADDRESS = 0x17,
    DC_MEMADDRESS = 0x18,
    DC_MEMFREE = 0x19,
    DC_BLOCKSIZE = 0x1B,
};

}  // namespace skq
