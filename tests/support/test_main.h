#pragma once
// The exit status of a test program whose every case skipped (ctest's SKIP_RETURN_CODE).
constexpr int TEST_SKIPPED_STATUS = 77;
