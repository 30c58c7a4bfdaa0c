// Cases for skip_report_test to run by filter: one that skips, one that passes, one that fails.
#include <gtest/gtest.h>

TEST(Cases, Skips) { GTEST_SKIP() << "nothing to test against here"; }
TEST(Cases, Passes) { EXPECT_EQ(1 + 1, 2); }
TEST(Cases, Fails) { ADD_FAILURE() << "a failure"; }
