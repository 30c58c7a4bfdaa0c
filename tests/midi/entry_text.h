#pragma once
// Queue entries as short text, so a table of expected entries reads like the device traffic
// and a failure shows both sequences.

#include "mpu/output_queue.h"

#include <cstdio>
#include <string>
#include <vector>

namespace miditest {

// "92 3c 64 +96" (a message and its ticks), "cmd c4 +0", "cmd e0 120 +0" (command data in
// decimal), "sysex f0 7e 7f f7 +0".
inline std::string entry_text(const QueueEntry& entry) {
    char part[16];
    std::string text;
    auto hex = [&](int byte) {
        std::snprintf(part, sizeof part, "%s%02x", text.empty() ? "" : " ", byte);
        text += part;
    };
    switch (entry.kind) {
        case 3:
        case 4:
            for (int i = 1; i < entry.kind; ++i) hex(entry.bytes[i]);
            if (entry.bytes[0] != (entry.ticks & 0xFF)) text += " (timing byte differs)";
            break;
        case QUEUE_KIND_COMMAND:
            text = "cmd";
            hex(entry.bytes[0]);
            break;
        case QUEUE_KIND_COMMAND_DATA:
            text = "cmd";
            hex(entry.bytes[0]);
            text += " " + std::to_string(entry.bytes[1]);
            break;
        case QUEUE_KIND_SYSEX:
            text = "sysex";
            for (uint32_t i = 0; i < entry.dataLength; ++i) hex(entry.data[i]);
            break;
        default: text = "kind " + std::to_string(entry.kind); break;
    }
    return text + " +" + std::to_string(entry.ticks);
}

inline std::vector<std::string> entry_texts(const std::vector<QueueEntry>& entries) {
    std::vector<std::string> texts;
    for (const QueueEntry& entry : entries) texts.push_back(entry_text(entry));
    return texts;
}

}  // namespace miditest
