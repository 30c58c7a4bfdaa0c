#pragma once
// The "MPU401" device behind DosOpen: the device core driven by a clock (real time or
// virtual), with MIDI OUT going to the sinks named in TARNELIO_MIDI_OUT.
//
// Category 0x80: an MPU-401 command, the command byte as function number.
//   0xD0..0xDF, 0xE0..0xEF: data bytes in the parameter packet, their 16-bit count in the
//   data packet. 0xA0..0xAF: the one answer byte into the 1-byte parameter packet. Others: no
//   packets. A request whose packets do not fit its command fails with 0xFF03.
// Category 0x81: function 0 fills the 20-byte info_block; 1 sets the 16-bit read mode
//   (1: a read waits for a byte up to the read wait, 0: a read returns what is pending);
//   2 sets the 32-bit read wait in ms; 3 sets a 32-bit HEV whose post ends a waiting read
//   early with no byte (0 = none).

#include "platform/os/os.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace mpu401 {

constexpr APIRET MPU_ERROR_TIMEOUT = 0xFF01;
constexpr APIRET MPU_ERROR_NO_ACK = 0xFF02;
constexpr APIRET MPU_ERROR_BUFFER_SIZE = 0xFF03;
constexpr APIRET MPU_ERROR_ALREADY_OPEN = 0xFF05;

constexpr ULONG IOCTL_CATEGORY_COMMAND = 0x80;
constexpr ULONG IOCTL_CATEGORY_DRIVER = 0x81;
constexpr ULONG DRIVER_FN_INFO = 0;
constexpr ULONG DRIVER_FN_MODE = 1;
constexpr ULONG DRIVER_FN_READ_WAIT = 2;
constexpr ULONG DRIVER_FN_WAKE_SEMAPHORE = 3;

#pragma pack(push, 1)
struct info_block {
    char signature[4];        // "TMPU"
    uint16_t driver_version;  // major << 8 | minor
    uint8_t firmware;         // 0x15
    uint8_t revision;         // 0x01
    uint8_t clock_mode;       // 0 real time, 1 virtual
    uint8_t sink_count;
    uint8_t reserved[10];
};
#pragma pack(pop)
static_assert(sizeof(info_block) == 20);

// Registers the driver under "MPU401" (idempotent). Linking the target mpu401_driver does
// it before main, as a system loads its device drivers before any program runs.
void install_driver();

// Test-only fault injection: the next read, write or command of the open device fails with
// code (MPU_ERROR_TIMEOUT also waits out the read wait first), without reaching the core.
enum class fault_point { read, write, command };
void inject_fault(fault_point point, APIRET code);

// Writes the help listing for TARNELIO_MIDI_OUT=help: the syntax, sinks, options, audio
// drivers that open and ALSA destinations.
void write_help(std::ostream& out);

}  // namespace mpu401
