// How many synths a WAV render runs in parallel: as a function of the CPUs allowed and how
// busy they are, and through a real render under an affinity mask.

#include "platform/mpu401/sinks/synth_render.h"
#include "tools/dense_song.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* TIM_GM = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// busy_cpus is a fraction and may be a measured value outside 0 to allowed_cpus; the table covers
// both sides.
struct synths_case {
    const char* name;
    int allowed_cpus;
    double busy_cpus;
    int synths;
};

class RenderSynthsFor : public testing::TestWithParam<synths_case> {};

TEST_P(RenderSynthsFor, OneSynthPerFreeCpuUpToFour) {
    const synths_case& c = GetParam();
    EXPECT_EQ(mpu401::render_synths_for(c.allowed_cpus, c.busy_cpus), c.synths);
}

// The rows pin the rounding of the free share, allowed minus busy. With two CPUs, 0.25 busy leaves
// 1.75 and still gives 2 synths, while 0.3 busy leaves 1.7 and gives 1. The result stays within 1
// to 4: half a free CPU still gets one synth, and fifteen idle CPUs get four.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderSynthsFor,
    testing::Values(synths_case{"OneCpuIdle", 1, 0.0, 1}, synths_case{"OneCpuBusy", 1, 1.0, 1},
                    synths_case{"TwoCpusIdle", 2, 0.0, 2}, synths_case{"TwoCpusOneBusy", 2, 1.0, 1},
                    synths_case{"TwoCpusAQuarterBusy", 2, 0.25, 2},
                    synths_case{"TwoCpusMoreThanAQuarterBusy", 2, 0.3, 1},
                    synths_case{"FourCpusIdle", 4, 0.0, 4}, synths_case{"FourCpusOneBusy", 4, 1.0, 3},
                    synths_case{"FourCpusHalfAFreeOne", 4, 3.5, 1}, synths_case{"FourCpusAllBusy", 4, 4.0, 1},
                    synths_case{"FifteenCpusIdle", 15, 0.0, 4},
                    synths_case{"FifteenCpusTwoFree", 15, 13.0, 2},
                    synths_case{"FifteenCpusTwelveBusy", 15, 12.0, 3},
                    synths_case{"FifteenCpusAllBusy", 15, 15.0, 1},
                    // Measurement noise beyond the bounds.
                    synths_case{"BusierThanAllowed", 4, 6.5, 1}, synths_case{"LessThanIdle", 4, -0.5, 4}),
    [](const testing::TestParamInfo<synths_case>& info) { return std::string(info.param.name); });

// The CPUs this process may run on, lowest first.
std::vector<int> allowed_cpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cpus;
    // An empty list stands for a failed query; the render test asserts against it before it picks
    // a CPU.
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    return cpus;
}

struct run_result {
    // Stays -1 when the pipe cannot be made, and is -1 too when a signal ends the child.
    int status = -1;
    std::string err;
};

// tarnelio-play with args, in a child whose affinity allows only cpus; its standard error.
run_result play_on(const std::vector<int>& cpus, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (int cpu : cpus) CPU_SET(cpu, &mask);
        // The mask is set between fork and exec: it survives execv, and the test process keeps its
        // own affinity.
        if (sched_setaffinity(0, sizeof mask, &mask) != 0) _exit(126);
        dup2(pipe_fds[1], STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(pipe_fds[0]);
        // The pointers borrow from args, which outlives the execv call; execv wants a null pointer
        // at the end.
        std::vector<char*> argv{const_cast<char*>(TARNELIO_PLAY)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(TARNELIO_PLAY, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or print twice.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or read would never report end of file.
    close(pipe_fds[1]);
    run_result result;
    char buffer[4096];
    // Drains the pipe before waitpid: a child that writes more than the pipe holds would block,
    // and the wait for it would never end.
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, size_t(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The synths the end-of-render line says, or -1.
int said_synths(const std::string& err) {
    // The last match counts, so earlier output that holds the same words does not matter.
    const size_t at = err.rfind("samples clipped, ");
    if (at == std::string::npos) return -1;
    int synths = -1;
    return std::sscanf(err.c_str() + at, "samples clipped, %d synth", &synths) == 1 ? synths : -1;
}

TEST(RenderSynths, ARenderOnOneAllowedCpuUsesOneSynthAndNeverMoreThanItsCpus) {
    if (!fs::exists(TIM_GM)) GTEST_SKIP() << TIM_GM << " missing (timgm6mb-soundfont)";
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    // The process id keeps test runs at the same time out of each other's files.
    const std::string dir = testing::TempDir() + "/render_synths." + std::to_string(getpid());
    fs::create_directories(dir);
    tools::dense_song_shape shape;
    shape.seconds = 2;
    std::string error;
    const std::string song = dir + "/song.mid", wav = dir + "/out.wav";
    ASSERT_TRUE(tools::write_song(song, tools::dense_song(shape), error)) << error;
    const std::vector<std::string> args = {"-o", std::string("soundfont=") + TIM_GM, "-r", wav, song};

    // With one CPU allowed the answer is 1 however busy the machine is, so an exact value can be
    // checked.
    run_result one = play_on({cpus.back()}, args);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(said_synths(one.err), 1) << one.err;

    // Other load on the two CPUs may bring the count down to 1, so only the range is checked.
    if (cpus.size() >= 2) {
        run_result two = play_on({cpus[0], cpus[1]}, args);
        ASSERT_EQ(two.status, 0) << two.err;
        const int synths = said_synths(two.err);
        EXPECT_GE(synths, 1) << two.err;
        EXPECT_LE(synths, 2) << two.err;
    }
    fs::remove_all(dir);
}

}  // namespace
