// The device access layer: every MPU-401 command, the track-data stream and the driver's own
// requests as calls of the MPU401 driver. No state besides the handle record, no retries.

#include "mpu/mpu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// In category 0x80 the function number is the MPU-401 command byte itself; category 0x81 has the
// driver's own numbered functions, listed below.
constexpr ULONG CATEGORY_COMMAND = 0x80;
constexpr ULONG CATEGORY_DRIVER = 0x81;
constexpr ULONG DRIVER_INFO = 0;
constexpr ULONG DRIVER_SET_MODE = 1;
constexpr ULONG DRIVER_SET_VALUE = 2;
constexpr ULONG DRIVER_SET_WAKE_SEMAPHORE = 3;
constexpr ULONG DRIVER_TAKE_BACK = 4;
constexpr ULONG DRIVER_READ_SOUNDING = 0x20;
constexpr ULONG DRIVER_RECORD_START = 0x21;
constexpr ULONG DRIVER_RECORD_STOP = 0x22;
constexpr ULONG DRIVER_SET_SOUND = 0x23;
constexpr ULONG DRIVER_READ_SOUND = 0x24;
constexpr ULONG DRIVER_SET_OUTPUTS = 0x25;
constexpr ULONG DRIVER_READ_OUTPUTS = 0x26;

// The high four bits tell how a command carries data, and so which call may send it: 0xE1 & 0xF0
// is 0xE0, which MpuCommandData takes.
constexpr BYTE COMMAND_GROUP_MASK = 0xF0;
constexpr BYTE GROUP_REQUEST = 0xA0;    // answer one byte
constexpr BYTE GROUP_WANT_SEND = 0xD0;  // followed by data bytes
constexpr BYTE GROUP_SET_VALUE = 0xE0;  // followed by data bytes
constexpr BYTE COMMAND_UART_MODE = 0x3F;
constexpr BYTE COMMAND_CLOCK_TO_HOST_OFF = 0x94;
constexpr BYTE COMMAND_CLOCK_TO_HOST_ON = 0x95;
constexpr BYTE COMMAND_RESET_RELATIVE_TEMPO = 0xB1;
constexpr BYTE COMMAND_RELATIVE_TEMPO = 0xE1;
constexpr BYTE COMMAND_GRADUATION = 0xE2;
constexpr BYTE COMMAND_CLOCK_TO_HOST_RATE = 0xE7;
constexpr BYTE COMMAND_RESET = 0xFF;

// Indexed by the low byte of the code, so the order must follow the MPUERR values: entry 6 belongs
// to 0xFF06.
constexpr const char* ERROR_TEXTS[] = {
    "MPUFF00: No error",
    "MPUFF01: Command timeout",
    "MPUFF02: No ACK",
    "MPUFF03: Invalid buffer size",
    "MPUFF04: Device not open",
    "MPUFF05: Device already open",
    "MPUFF06: Illegal command",
    "MPUFF07: General failure",
};
// The same for codes from 0xFF10 on: entry 0 is 0xFF10, entry 3 is 0xFF13.
constexpr const char* RECORDING_ERROR_TEXTS[] = {
    "MPUFF10: File exists",
    "MPUFF11: Cannot record to this file",
    "MPUFF12: Already recording",
    "MPUFF13: Not recording",
};
constexpr USHORT FIRST_RECORDING_ERROR = 0xFF10;
constexpr const char* UNKNOWN_ERROR_TEXT = "MPU: UNKNOWN ERROR";

BYTE command_group(BYTE command) {
    return command & COMMAND_GROUP_MASK;
}

// Turns a command down before the driver sees it, when its group does not belong to the call used.
SHORT refuse_command(MpuHandle* handle) {
    handle->lastError = MPUERR_ILLEGAL_COMMAND;
    return -1;
}

// A category 0x81 request with one parameter value. A failure is always 0xFF07; success
// leaves lastError as it was.
SHORT driver_request(MpuHandle* handle, ULONG function, void* value, ULONG length) {
    // The length goes in twice, as the area's size and as an in/out count; the driver's change to
    // the count lands in this local and is dropped.
    ULONG parameter_length = length;
    APIRET rc = DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, function, value, length,
                            &parameter_length, nullptr, 0, nullptr);
    if (rc != NO_ERROR) {
        handle->lastError = MPUERR_GENERAL_FAILURE;
        return -1;
    }
    return 0;
}

// Stores the driver's code as it is, so success overwrites lastError with NO_ERROR, unlike
// driver_request, which leaves it alone.
SHORT command_result(MpuHandle* handle, APIRET rc) {
    handle->lastError = rc;
    return rc == NO_ERROR ? 0 : -1;
}

}  // namespace

// Opens the device, sets the read mode and reads the information block, in that order. A failure
// at any step undoes the earlier ones and returns null, so the error code is lost with the handle.
// The caller owns the result and must end it with MpuClose.
MpuHandle* MpuOpen(const char* name, USHORT mode) {
    // Zeroed memory gives a name under 16 characters its terminating zero. It comes from calloc,
    // so it must go back through free.
    auto* handle = static_cast<MpuHandle*>(std::calloc(1, sizeof(MpuHandle)));
    if (handle == nullptr)
        return nullptr;
    // Up to 16 characters; a longer name fills the field without a terminating zero.
    std::memcpy(handle->name, name, std::min(std::strlen(name), sizeof handle->name));

    ULONG action = 0;
    if (DosOpen(name, &handle->hfile, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr) != NO_ERROR) {
        std::free(handle);
        return nullptr;
    }
    // Works on the half-built handle because it needs only hfile and lastError. From here on a
    // failure must also close the device.
    if (MpuSetMode(handle, mode) != 0) {
        DosClose(handle->hfile);
        std::free(handle);
        return nullptr;
    }
    ULONG info_length = sizeof handle->info;
    // The block is read just this once; OutputStart later takes the clock mode from this copy.
    if (DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_INFO, handle->info,
                    sizeof handle->info, &info_length, nullptr, 0, nullptr) != NO_ERROR) {
        DosClose(handle->hfile);
        std::free(handle);
        return nullptr;
    }
    return handle;
}

// MpuOpen followed by the UART mode command. If that command fails, MpuClose does the clean-up,
// which also sends a reset.
MpuHandle* MpuOpenUart(const char* name, USHORT mode) {
    MpuHandle* handle = MpuOpen(name, mode);
    if (handle == nullptr)
        return nullptr;
    if (MpuCommand(handle, COMMAND_UART_MODE) == -1) {
        MpuClose(handle);
        return nullptr;
    }
    return handle;
}

void MpuClose(MpuHandle* handle) {
    if (handle == nullptr)
        return;
    // Must come before DosClose, as it needs the open device. Its result is ignored, since the
    // handle goes away either way.
    MpuCommand(handle, COMMAND_RESET);
    DosClose(handle->hfile);
    std::free(handle);
}

// Sends a command without data. Group 0xA0 is refused because its answer byte would have nowhere
// to go; MpuRequest takes those. A null handle gives -1 with no code stored.
SHORT MpuCommand(MpuHandle* handle, BYTE command) {
    if (handle == nullptr)
        return -1;
    if (command_group(command) == GROUP_REQUEST)
        return refuse_command(handle);
    return command_result(handle, DosDevIOCtl(handle->hfile, CATEGORY_COMMAND, command, nullptr,
                                              0, nullptr, nullptr, 0, nullptr));
}

// Sends a command with its data bytes, for groups 0xD0 and 0xE0 only; system exclusive data goes
// this way too, under 0xDF. The count must not be negative, as it is sign-extended to 32 bits
// below.
SHORT MpuCommandData(MpuHandle* handle, BYTE command, const BYTE* data, SHORT count) {
    if (handle == nullptr)
        return -1;
    if (command_group(command) != GROUP_WANT_SEND && command_group(command) != GROUP_SET_VALUE)
        return refuse_command(handle);
    // The count travels as a 16-bit word in the data packet; the driver's changes to it and
    // to the lengths are not read back.
    USHORT count_word = static_cast<USHORT>(count);
    ULONG parameter_length = static_cast<ULONG>(static_cast<LONG>(count));
    ULONG data_length = sizeof count_word;
    return command_result(
        handle, DosDevIOCtl(handle->hfile, CATEGORY_COMMAND, command, const_cast<BYTE*>(data),
                            parameter_length, &parameter_length, &count_word, sizeof count_word,
                            &data_length));
}

// The parameter area serves as the output here: the answer comes back in buffer, which must have
// room for one byte.
SHORT MpuRequest(MpuHandle* handle, BYTE command, BYTE* buffer) {
    if (handle == nullptr)
        return -1;
    if (command_group(command) != GROUP_REQUEST)
        return refuse_command(handle);
    ULONG parameter_length = 1;
    return command_result(handle, DosDevIOCtl(handle->hfile, CATEGORY_COMMAND, command, buffer, 1,
                                              &parameter_length, nullptr, 0, nullptr));
}

SHORT MpuSetMode(MpuHandle* handle, USHORT mode) {
    if (handle == nullptr)
        return -1;
    return driver_request(handle, DRIVER_SET_MODE, &mode, sizeof mode);
}

SHORT MpuSetValue(MpuHandle* handle, ULONG value) {
    if (handle == nullptr)
        return -1;
    return driver_request(handle, DRIVER_SET_VALUE, &value, sizeof value);
}

SHORT MpuSetWakeSemaphore(MpuHandle* handle, HEV hev) {
    if (handle == nullptr)
        return -1;
    // A ULONG copy, so that the size sent does not depend on how HEV is defined.
    ULONG value = hev;
    return driver_request(handle, DRIVER_SET_WAKE_SEMAPHORE, &value, sizeof value);
}

// One byte travels both ways: the track number goes in, the ticks left come out in its place.
// After a failure it may still hold the track number, so it counts only when the result is 0.
SHORT MpuTakeBack(MpuHandle* handle, BYTE track, BYTE* remaining_ticks) {
    if (handle == nullptr)
        return -1;
    *remaining_ticks = track;
    return driver_request(handle, DRIVER_TAKE_BACK, remaining_ticks, 1);
}

SHORT MpuReadSounding(MpuHandle* handle, MpuSounding* sounding) {
    if (handle == nullptr)
        return -1;
    // Not through driver_request: lastError belongs to the thread that holds the track-data
    // conversation.
    ULONG parameter_length = sizeof *sounding;
    return DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_READ_SOUNDING, sounding,
                       sizeof *sounding, &parameter_length, nullptr, 0, nullptr) == NO_ERROR
               ? 0
               : -1;
}

// The driver's codes are the layer's: a window shows which refusal it was.
ULONG MpuStartRecording(MpuHandle* handle, const char* path, BYTE flags, char* reason,
                        ULONG reasonSize) {
    // The calls from here to MpuReadOutputs return an error code, not -1, so a null handle gets a
    // code of its own.
    if (handle == nullptr)
        return MPUERR_NOT_OPEN;
    // The packet is the flags byte, then the path without a terminating zero; the length marks its
    // end. Flags 0x01 with path "a.mid" make 6 bytes, and a null path leaves the flags alone.
    std::string request(1, static_cast<char>(flags));
    request += path ? path : "";
    ULONG parameter_length = static_cast<ULONG>(request.size());
    ULONG reason_length = reasonSize;
    return DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_RECORD_START, request.data(),
                       parameter_length, &parameter_length, reason, reasonSize, &reason_length);
}

ULONG MpuStopRecording(MpuHandle* handle, char* reason, ULONG reasonSize) {
    if (handle == nullptr)
        return MPUERR_NOT_OPEN;
    ULONG reason_length = reasonSize;
    return DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_RECORD_STOP, nullptr, 0, nullptr,
                       reason, reasonSize, &reason_length);
}

ULONG MpuSetSound(MpuHandle* handle, const MpuSound* sound, char* reason, ULONG reasonSize) {
    if (handle == nullptr || sound == nullptr)
        return MPUERR_NOT_OPEN;
    // The driver gets a writable copy, so the caller's const record stays as it was.
    MpuSound request = *sound;
    ULONG parameter_length = sizeof request;
    ULONG reason_length = reasonSize;
    return DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_SET_SOUND, &request, sizeof request,
                       &parameter_length, reason, reasonSize, &reason_length);
}

ULONG MpuReadSound(MpuHandle* handle, MpuSound* sound) {
    if (handle == nullptr || sound == nullptr)
        return MPUERR_NOT_OPEN;
    ULONG parameter_length = sizeof *sound;
    return DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_READ_SOUND, sound, sizeof *sound,
                       &parameter_length, nullptr, 0, nullptr);
}

ULONG MpuSetOutputs(MpuHandle* handle, const char* outputs, char* reason, ULONG reasonSize) {
    if (handle == nullptr)
        return MPUERR_NOT_OPEN;
    // The lines go without a terminating zero, the length marking their end; null counts as an
    // empty list.
    std::string request = outputs ? outputs : "";
    ULONG parameter_length = static_cast<ULONG>(request.size());
    ULONG reason_length = reasonSize;
    return DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_SET_OUTPUTS, request.data(),
                       parameter_length, &parameter_length, reason, reasonSize, &reason_length);
}

ULONG MpuReadOutputs(MpuHandle* handle, char* text, ULONG size, ULONG* needed) {
    if (handle == nullptr)
        return MPUERR_NOT_OPEN;
    ULONG parameter_length = size;
    const ULONG rc = DosDevIOCtl(handle->hfile, CATEGORY_DRIVER, DRIVER_READ_OUTPUTS, text, size,
                                 &parameter_length, nullptr, 0, nullptr);
    // Set on success and failure alike. OutputReadOutputs grows its text to this size and asks
    // again when told the buffer was too small.
    if (needed)
        *needed = parameter_length;
    return rc;
}

SHORT MpuSetRelativeTempo(MpuHandle* handle, BYTE value) {
    return MpuCommandData(handle, COMMAND_RELATIVE_TEMPO, &value, 1);
}

// Adding 50 before the division rounds to nearest: 105 % gives (6720 + 50) / 100 = 67, for an
// exact 67.2. The first clamp keeps the product small for any int.
BYTE MpuRelativeTempoForPercent(int percent) {
    // percent * 64 / 100 never ends in exactly one half, so rounding has no ties.
    const int value = (std::clamp(percent, 0, 1000) * MPU_RELATIVE_TEMPO_UNITY + 50) / 100;
    // 0 % would round to 0 and is raised to 1; from 398 % up the result stays at 255, the most a
    // byte holds.
    return static_cast<BYTE>(std::clamp(value, 1, 255));
}

SHORT MpuResetRelativeTempo(MpuHandle* handle) {
    return MpuCommand(handle, COMMAND_RESET_RELATIVE_TEMPO);
}

SHORT MpuSetGraduation(MpuHandle* handle, BYTE value) {
    return MpuCommandData(handle, COMMAND_GRADUATION, &value, 1);
}

SHORT MpuSetClockToHost(MpuHandle* handle, BOOL32 on) {
    return MpuCommand(handle, on ? COMMAND_CLOCK_TO_HOST_ON : COMMAND_CLOCK_TO_HOST_OFF);
}

SHORT MpuSetClockToHostRate(MpuHandle* handle, BYTE quarterTicks) {
    return MpuCommandData(handle, COMMAND_CLOCK_TO_HOST_RATE, &quarterTicks, 1);
}

// Returns the number of bytes the device took, or -1. lastError is stored either way, so a success
// clears an earlier error.
SHORT MpuWrite(MpuHandle* handle, const BYTE* buffer, SHORT count) {
    if (handle == nullptr)
        return -1;
    ULONG written = 0;
    APIRET rc = DosWrite(handle->hfile, buffer, static_cast<ULONG>(static_cast<LONG>(count)),
                         &written);
    handle->lastError = rc;
    if (rc != NO_ERROR)
        return -1;
    return static_cast<SHORT>(written);
}

// A result of 0 is not a failure: a wake semaphore's post ends a waiting read with no byte, and
// WaitTrackRequest then simply looks again.
SHORT MpuRead(MpuHandle* handle, BYTE* buffer, SHORT count) {
    if (handle == nullptr)
        return -1;
    ULONG read = 0;
    APIRET rc = DosRead(handle->hfile, buffer, static_cast<ULONG>(static_cast<LONG>(count)),
                        &read);
    handle->lastError = rc;
    if (rc != NO_ERROR)
        return -1;
    return static_cast<SHORT>(read);
}

// Only the low byte counts, so a plain NO_ERROR and 0xFF00 give the same text. The strings are
// static and need no freeing.
const char* MpuErrorText(USHORT code) {
    const unsigned index = code & 0xFF;
    if (index < sizeof ERROR_TEXTS / sizeof ERROR_TEXTS[0])
        return ERROR_TEXTS[index];
    // For 0xFF12 this is 0x12 - 0x10 = 2, "Already recording". An index below 0x10 wraps to a huge
    // unsigned number, which the test below rules out.
    const unsigned recording = index - (FIRST_RECORDING_ERROR & 0xFF);
    if (index >= (FIRST_RECORDING_ERROR & 0xFF) &&
        recording < sizeof RECORDING_ERROR_TEXTS / sizeof RECORDING_ERROR_TEXTS[0])
        return RECORDING_ERROR_TEXTS[recording];
    return UNKNOWN_ERROR_TEXT;
}
