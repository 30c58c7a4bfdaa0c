#pragma once
// The device core for the tests that drive it directly: every call carries its device time,
// and what it answers the host and sends to MIDI OUT is taken as it comes.

#include "platform/mpu401/device_core.h"

#include <cstdint>
#include <iomanip>
#include <ostream>
#include <vector>

namespace coretest {

using bytes = std::vector<uint8_t>;

constexpr int64_t MS = 1'000'000;
// Power-on tempo 100 at timebase 120: 200 ticks per second.
constexpr int64_t TICK_NS = 5 * MS;

struct stamped {
    int64_t ns;
    bytes message;
    bool operator==(const stamped&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const stamped& s) {
    out << "{" << s.ns << " ns:";
    for (uint8_t b : s.message) out << " " << std::hex << std::setw(2) << std::setfill('0') << int(b);
    return out << std::dec << "}";
}

struct core_device {
    mpu401::core_state core;

    mpu401::command_outcome command(int64_t at_ns, uint8_t cmd, const bytes& data = {}) {
        return mpu401::core_command(core, cmd, data.data(), data.size(), at_ns);
    }
    void write(int64_t at_ns, const bytes& data) {
        mpu401::core_write(core, data.data(), data.size(), at_ns);
    }
    bytes host() {
        bytes out(core.host_bytes.begin(), core.host_bytes.end());
        core.host_bytes.clear();
        return out;
    }
    std::vector<stamped> midi() {
        std::vector<stamped> out;
        for (mpu401::midi_message& m : core.midi_out) out.push_back({m.due_ns, m.bytes});
        core.midi_out.clear();
        return out;
    }
};

}  // namespace coretest
