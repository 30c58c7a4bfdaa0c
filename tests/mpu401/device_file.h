#pragma once
// The MPU401 device as a program opens it, by its name through DosOpen with the output path
// in TARNELIO_MIDI_OUT, and the requests the driver tests make of it most; and the sink
// kinds of a test's own that such an open can name.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/sink.h"
#include "platform/os/os.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace devicefile {

struct mpu_device {
    HFILE hf = 0;

    APIRET open(const std::string& config) {
        setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
        ULONG action = 0;
        return DosOpen("MPU401", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                       OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
    }
    void close() {
        if (hf != 0) DosClose(hf);
        hf = 0;
    }
    ~mpu_device() { close(); }

    APIRET command(uint8_t command) {
        return DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_COMMAND, command, nullptr, 0, nullptr,
                           nullptr, 0, nullptr);
    }
    APIRET command_data(uint8_t command, std::vector<uint8_t> data) {
        uint16_t count = static_cast<uint16_t>(data.size());
        ULONG params_len = count;
        ULONG data_len = sizeof(count);
        return DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_COMMAND, command, data.data(), count,
                           &params_len, &count, sizeof(count), &data_len);
    }
    APIRET write(const std::vector<uint8_t>& bytes, ULONG* actual = nullptr) {
        ULONG moved = 0;
        const APIRET rc = DosWrite(hf, bytes.data(), static_cast<ULONG>(bytes.size()), &moved);
        if (actual) *actual = moved;
        return rc;
    }
    std::vector<uint8_t> read(ULONG count = 1, APIRET* rc_out = nullptr) {
        std::vector<uint8_t> bytes(count);
        ULONG actual = 0;
        const APIRET rc = DosRead(hf, bytes.data(), count, &actual);
        if (rc_out) *rc_out = rc;
        bytes.resize(actual);
        return bytes;
    }
};

// Registers, once for the process, the sink kind `name` whose every open makes a new Sink.
template <typename Sink>
void register_test_sink(const char* name, const char* description) {
    static const bool registered = [&] {
        mpu401::register_sink_kind(
            {name, name, description,
             [](const std::string&, const mpu401::sink_context&, std::string&)
                 -> std::unique_ptr<mpu401::sink> { return std::make_unique<Sink>(); },
             nullptr});
        return true;
    }();
    (void)registered;
}

}  // namespace devicefile
