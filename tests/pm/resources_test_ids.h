#pragma once
// Names that the registry test's resource script uses, as a program's script would.

#include <cstdint>

constexpr unsigned IDM_TEST_FILE = 2000;

struct test_control_data {
    uint32_t cb;
    uint16_t increments;
    uint16_t spacing;
};
