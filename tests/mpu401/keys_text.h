#pragma once
// The sounding keys as a failure message shows them: " KEY:BYTE" for each key that sounds.

#include "platform/mpu401/sounding.h"

#include <cstdio>
#include <string>

namespace soundingtest {

inline std::string keys_text(const mpu401::sounding_keys& keys) {
    std::string text;
    for (int key = 0; key < mpu401::KEY_COUNT; ++key) {
        if (keys[key] == 0) continue;
        char item[24];
        std::snprintf(item, sizeof item, " %d:%02X", key, keys[key]);
        text += item;
    }
    return text.empty() ? " (silent)" : text;
}

}  // namespace soundingtest
