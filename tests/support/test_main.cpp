// The tests' main: GoogleTest's own, and then what ctest is told of skipped cases. A skipped
// case exits like a passed one, so ctest would count a program that could test nothing here
// (no ALSA sequencer, no JACK server, no public files) as passed. A program whose every case
// skipped ends with TEST_SKIPPED_STATUS, which ctest reports as "Skipped"; one that skipped
// only some passes, its last lines name each skipped case with its reason, and it takes the
// label "skipped-some-cases", which ctest's label summary counts (ctest reads a label from
// the output's <CTestLabel> line).
#include "tests/support/test_main.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

void say_skipped_cases(const ::testing::UnitTest& run)
{
    std::printf("%d of %d cases skipped:\n", run.skipped_test_count(), run.test_to_run_count());
    for (int s = 0; s < run.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *run.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(t);
            if (!info.result()->Skipped())
                continue;
            std::string why;
            for (int p = 0; p < info.result()->total_part_count(); ++p)
                if (info.result()->GetTestPartResult(p).skipped())
                    why = info.result()->GetTestPartResult(p).message();
            std::printf("  %s.%s: %s\n", suite.name(), info.name(), why.empty() ? "(no reason given)" : why.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (status != 0 || run.skipped_test_count() == 0)
        return status;
    say_skipped_cases(run);
    const bool every_case = run.skipped_test_count() == run.test_to_run_count();
    if (!every_case)
        std::printf("<CTestLabel>skipped-some-cases</CTestLabel>\n");
    std::fflush(stdout);
    return every_case ? TEST_SKIPPED_STATUS : 0;
}
