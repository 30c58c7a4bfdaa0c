// What the tests' main tells ctest: skipped when every case skipped, passed with the skipped
// cases named when only some did, failed whenever a case failed.
#include "tests/support/test_main.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// The status is the exit code, or -1 if the program could not be run or did not exit by itself. No
// row expects -1, so such a run fails the test.
struct outcome {
    int status;
    std::string output;
};

// Runs the helper program in a shell and collects its error output along with the normal output.
// The filter is not quoted, so it must hold no characters special to the shell.
outcome run_cases(const std::string& filter)
{
    const std::string command = std::string(SKIPPING_CASES) + " --gtest_filter=" + filter + " 2>&1";
    outcome result{-1, ""};
    FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    while (p && std::fgets(buffer, sizeof buffer, p))
        result.output += buffer;
    const int status = p ? pclose(p) : -1;
    result.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(SkipReport, TellsCtestWhatRan)
{
    struct row {
        const char* name;
        std::string filter;
        int status;
        bool names_the_skip;
        bool labelled;  // for ctest's label summary
    };
    const row rows[] = {
        {"every case skipped", "Cases.Skips", TEST_SKIPPED_STATUS, true, false},
        {"some skipped, the others passed", "Cases.Skips:Cases.Passes", 0, true, true},
        {"nothing skipped", "Cases.Passes", 0, false, false},
        {"a failure beside a skip", "Cases.Skips:Cases.Fails", 1, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const outcome got = run_cases(r.filter);
        EXPECT_EQ(got.status, r.status) << got.output;
        // The skipped case must appear with its reason, so the program's own output, shown to
        // whoever reads the log, says what did not run. With a failure beside it, neither this
        // line nor the label is expected.
        const bool named = got.output.find("Cases.Skips: nothing to test against here") != std::string::npos;
        EXPECT_EQ(named, r.names_the_skip) << got.output;
        const bool labelled = got.output.find("<CTestLabel>skipped-some-cases</CTestLabel>") != std::string::npos;
        EXPECT_EQ(labelled, r.labelled) << got.output;
    }
}

}  // namespace
