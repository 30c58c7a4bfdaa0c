// Relative tempo (0xE1, 0xB1, 0xE2) and clock to host (0x94/0x95 with 0xE7) of the core.
#include "platform/mpu401/device_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using namespace mpu401;
using bytes = std::vector<uint8_t>;

constexpr int64_t MS = 1'000'000;
constexpr int64_t TICK_NS = 5 * MS;  // tempo 100 at timebase 120

// The exact instant of `quarters` quarter ticks after start_ns, rounded to the ns.
int64_t quarters_ns(int64_t start_ns, int64_t quarters, uint32_t relative,
                    uint32_t tempo = TEMPO_DEFAULT_BPM, uint32_t timebase = TIMEBASE_DEFAULT) {
    __int128 num = __int128(quarters) * 60'000'000'000LL * 64;
    __int128 den = __int128(tempo) * relative * timebase * 4;
    return start_ns + int64_t((2 * num + den) / (2 * den));
}

struct device {
    core_state core;

    command_outcome command(int64_t at_ns, uint8_t cmd, const bytes& data = {}) {
        return core_command(core, cmd, data.data(), data.size(), at_ns);
    }
    void write(int64_t at_ns, const bytes& data) { core_write(core, data.data(), data.size(), at_ns); }
    void start(int64_t at_ns) {
        command(at_ns, CMD_ACTIVE_TRACKS, {0x01});
        command(at_ns, CMD_CLEAR_PLAY_COUNTERS);
        command(at_ns, CMD_START_PLAY);
    }
    bytes host() {
        bytes out(core.host_bytes.begin(), core.host_bytes.end());
        core.host_bytes.clear();
        return out;
    }
    // Runs to until_ns as the driver's clock would, noting when each 0xFD came; the other
    // host bytes are left where they are.
    std::vector<int64_t> clock_marks_until(int64_t until_ns) {
        std::vector<int64_t> marks;
        for (;;) {
            std::optional<int64_t> due = core_next_due(core);
            if (!due || *due > until_ns) break;
            size_t before = core.host_bytes.size();
            core_advance(core, *due);
            for (size_t i = before; i < core.host_bytes.size(); ++i)
                if (core.host_bytes[i] == MARK_CLOCK_TO_HOST) marks.push_back(core.now_ns);
        }
        core_advance(core, until_ns);
        std::erase(core.host_bytes, MARK_CLOCK_TO_HOST);
        return marks;
    }
    std::vector<int64_t> stamps() {
        std::vector<int64_t> out;
        for (const midi_message& m : core.midi_out) out.push_back(m.due_ns);
        core.midi_out.clear();
        return out;
    }
};

struct relative_row {
    const char* name;
    std::vector<bytes> before;  // commands (command byte, then data) before the start
    uint32_t factor;            // the relative tempo in force, /64
};

// An event 120 ticks after the start, then one 7 ticks after it: both at the factor's pace.
TEST(DeviceCoreRelativeTempo, FactorScalesEveryTick) {
    const std::vector<relative_row> rows = {
        {"default is 1.0", {}, 0x40},
        {"0x10: 25 %", {{CMD_RELATIVE_TEMPO, 0x10}}, 0x10},
        {"0x20: half", {{CMD_RELATIVE_TEMPO, 0x20}}, 0x20},
        {"0x60: 150 %", {{CMD_RELATIVE_TEMPO, 0x60}}, 0x60},
        {"0x80: double", {{CMD_RELATIVE_TEMPO, 0x80}}, 0x80},
        {"0x3F: 63/64", {{CMD_RELATIVE_TEMPO, 0x3F}}, 0x3F},
        {"0 is the slowest factor, 1/64", {{CMD_RELATIVE_TEMPO, 0x00}}, 0x01},
        {"0xB1 restores 1.0", {{CMD_RELATIVE_TEMPO, 0x20}, {CMD_RESET_RELATIVE_TEMPO}}, 0x40},
        {"0xFF reset restores 1.0", {{CMD_RELATIVE_TEMPO, 0x20}, {CMD_RESET}}, 0x40},
        {"0xE0 keeps the factor", {{CMD_RELATIVE_TEMPO, 0x20}, {CMD_TEMPO, 100}}, 0x20},
        {"graduation changes nothing", {{CMD_GRADUATION, 0x08}, {CMD_RELATIVE_TEMPO, 0x60}}, 0x60},
    };
    for (const relative_row& row : rows) {
        device d;
        for (const bytes& c : row.before)
            d.command(0, c[0], bytes(c.begin() + 1, c.end()));
        EXPECT_EQ(d.core.relative_tempo, row.factor) << row.name;
        d.start(0);
        d.host();
        d.write(0, {120, 0x90, 60, 100});
        while (d.core.host_bytes.empty() && core_next_due(d.core))
            core_advance(d.core, *core_next_due(d.core));
        d.host();
        d.write(d.core.now_ns, {7, 0x80, 60, 0});
        core_advance(d.core, *core_next_due(d.core));
        EXPECT_EQ(d.stamps(), (std::vector<int64_t>{quarters_ns(0, 4 * 120, row.factor),
                                                    quarters_ns(0, 4 * 127, row.factor)}))
            << row.name;
    }
}

TEST(DeviceCoreRelativeTempo, ValueMayComeOnTheDataPort) {
    device d;
    d.command(0, CMD_RELATIVE_TEMPO);
    d.write(0, {0x30});
    EXPECT_EQ(d.core.relative_tempo, 0x30u);
    EXPECT_EQ(d.core.protocol_errors, 0u);
}

TEST(DeviceCoreRelativeTempo, ChangeWhilePlayingActsFromTheNextTick) {
    // Ticks 1..3 at 5 ms, then 7 at the new factor: 0x80 doubles the pace, 0xB1 goes back.
    device d;
    d.start(0);
    d.write(0, {10, 0x90, 60, 100});
    d.command(12 * MS, CMD_RELATIVE_TEMPO, {0x80});
    core_advance(d.core, *core_next_due(d.core));
    EXPECT_EQ(d.stamps(), (std::vector<int64_t>{15 * MS + 7 * 2'500'000}));
    d.host();
    const int64_t at = d.core.now_ns;
    d.write(at, {10, 0x80, 60, 0});
    d.command(at + 1 * MS, CMD_RESET_RELATIVE_TEMPO);  // 0.5 ms into the 2.5 ms tick
    core_advance(d.core, *core_next_due(d.core));
    EXPECT_EQ(d.stamps(), (std::vector<int64_t>{at + 2'500'000 + 9 * TICK_NS}));
}

// ---------------------------------------------------------------------------------------
// Clock to host: the track's request stays unanswered, so only marks are due.

struct clock_row {
    const char* name;
    std::vector<bytes> before;  // commands before the start
    int64_t run_ns;             // how long it plays
    uint32_t quarters;          // between marks (0: none expected)
    uint32_t relative;
};

TEST(DeviceCoreClockToHost, MarksAtTheIntervalWhilePlaying) {
    const std::vector<clock_row> rows = {
        {"off by default", {}, 1000 * MS, 0, 0x40},
        {"on: every 60 ticks by default", {{CMD_CLOCK_TO_HOST_ON}}, 1000 * MS, 240, 0x40},
        {"0xE7 4: every tick", {{CMD_CLOCK_TO_HOST_RATE, 4}, {CMD_CLOCK_TO_HOST_ON}}, 50 * MS, 4, 0x40},
        {"0xE7 6: every tick and a half", {{CMD_CLOCK_TO_HOST_RATE, 6}, {CMD_CLOCK_TO_HOST_ON}},
         100 * MS, 6, 0x40},
        {"0xE7 1: every quarter tick", {{CMD_CLOCK_TO_HOST_RATE, 1}, {CMD_CLOCK_TO_HOST_ON}},
         20 * MS, 1, 0x40},
        {"0xE7 0: every 64 ticks", {{CMD_CLOCK_TO_HOST_RATE, 0}, {CMD_CLOCK_TO_HOST_ON}},
         1000 * MS, 256, 0x40},
        {"relative 0x20: at half the pace",
         {{CMD_RELATIVE_TEMPO, 0x20}, {CMD_CLOCK_TO_HOST_RATE, 40}, {CMD_CLOCK_TO_HOST_ON}},
         500 * MS, 40, 0x20},
        {"relative 0x60, timebase 96", {{0xC4}, {CMD_RELATIVE_TEMPO, 0x60}, {CMD_CLOCK_TO_HOST_ON}},
         2000 * MS, 240, 0x60},
        {"0x94 turns it off", {{CMD_CLOCK_TO_HOST_ON}, {CMD_CLOCK_TO_HOST_OFF}}, 1000 * MS, 0, 0x40},
        {"0xFF turns it off", {{CMD_CLOCK_TO_HOST_ON}, {CMD_RESET}}, 1000 * MS, 0, 0x40},
    };
    for (const clock_row& row : rows) {
        device d;
        for (const bytes& c : row.before) d.command(0, c[0], bytes(c.begin() + 1, c.end()));
        d.start(0);
        EXPECT_EQ(d.host(), bytes{0xF0}) << row.name;
        std::vector<int64_t> expected;
        uint32_t timebase = d.core.timebase;
        for (int64_t k = 1; row.quarters != 0; ++k) {
            int64_t ns = quarters_ns(0, k * row.quarters, row.relative, TEMPO_DEFAULT_BPM, timebase);
            if (ns > row.run_ns) break;
            expected.push_back(ns);
        }
        EXPECT_EQ(d.clock_marks_until(row.run_ns), expected) << row.name;
        EXPECT_EQ(d.host(), bytes{}) << row.name << ": no request among the marks";
    }
}

TEST(DeviceCoreClockToHost, NothingWhileStoppedAndThePhaseCarriesOn) {
    device d;
    d.command(0, CMD_CLOCK_TO_HOST_RATE, {40});  // every 10 ticks, 50 ms
    d.command(0, CMD_CLOCK_TO_HOST_ON);
    EXPECT_EQ(core_next_due(d.core), std::nullopt) << "nothing counts before play";
    d.start(0);
    EXPECT_EQ(d.clock_marks_until(70 * MS), (std::vector<int64_t>{50 * MS}));
    d.command(70 * MS, CMD_STOP_PLAY);  // 4 ticks into the interval
    EXPECT_EQ(core_next_due(d.core), std::nullopt) << "stopped costs nothing";
    EXPECT_EQ(d.clock_marks_until(5000 * MS), std::vector<int64_t>{});
    d.command(5000 * MS, CMD_START_PLAY);
    EXPECT_EQ(d.clock_marks_until(5100 * MS), (std::vector<int64_t>{5030 * MS, 5080 * MS}));
    // 0xB8 starts the count afresh.
    d.command(5100 * MS, CMD_CLEAR_PLAY_COUNTERS);
    EXPECT_EQ(d.clock_marks_until(5200 * MS), (std::vector<int64_t>{5150 * MS, 5200 * MS}));
}

TEST(DeviceCoreClockToHost, TurnedOnWhilePlayingCountsFromThere) {
    device d;
    d.command(0, CMD_CLOCK_TO_HOST_RATE, {8});  // every 2 ticks, 10 ms
    d.start(0);
    d.command(1001 * MS, CMD_CLOCK_TO_HOST_ON);  // in quarter 800 (tick 200)
    EXPECT_EQ(d.clock_marks_until(1025 * MS),
              (std::vector<int64_t>{1001 * MS + 9 * MS, 1001 * MS + 19 * MS}));
    d.command(1025 * MS, CMD_CLOCK_TO_HOST_OFF);
    EXPECT_EQ(d.clock_marks_until(2000 * MS), std::vector<int64_t>{});
}

TEST(DeviceCoreClockToHost, NewIntervalAfterTheMarkAlreadyCounting) {
    device d;
    d.command(0, CMD_CLOCK_TO_HOST_ON);  // 60 ticks, 300 ms
    d.start(0);
    d.command(100 * MS, CMD_CLOCK_TO_HOST_RATE, {4});
    EXPECT_EQ(d.clock_marks_until(312 * MS),
              (std::vector<int64_t>{300 * MS, 305 * MS, 310 * MS}));
}

// The marks keep the music's time across the host's halts: a tempo change acts on them as on
// the track, a command's handshake costs them nothing, and a bare halt starts them anew at the
// marker as it does the track.
TEST(DeviceCoreClockToHost, HaltsKeepTheMusicalTime) {
    device d;
    d.command(0, CMD_CLOCK_TO_HOST_RATE, {20});  // every 5 ticks
    d.command(0, CMD_CLOCK_TO_HOST_ON);
    d.start(0);
    d.host();
    // A bare halt 3 ms after the start: the line starts at the marker.
    d.write(3 * MS, {MARK_DATA_END});
    d.command(3 * MS, CMD_STOP_PLAY);
    d.command(4 * MS, CMD_START_PLAY);
    EXPECT_EQ(d.host(), bytes{0xF0});
    d.write(4 * MS, {12, 0x90, 60, 100});  // tick 12 on a line from 3 ms: 63 ms
    std::vector<int64_t> marks = d.clock_marks_until(63 * MS);
    EXPECT_EQ(marks, (std::vector<int64_t>{28 * MS, 53 * MS}));
    EXPECT_EQ(d.stamps(), (std::vector<int64_t>{63 * MS}));
    EXPECT_EQ(d.host(), bytes{0xF0});
    // A halt with a tempo change, answered 40 ms late: the music resumes at 63 ms at tempo
    // 200 (2.5 ms a tick), and so do the marks; what came during the handshake still counts.
    marks = d.clock_marks_until(103 * MS);  // ticks 15 and 20 came meanwhile
    EXPECT_EQ(marks, (std::vector<int64_t>{78 * MS, 103 * MS}));
    d.write(103 * MS, {MARK_DATA_END});
    d.command(103 * MS, CMD_STOP_PLAY);
    d.host();
    d.command(104 * MS, CMD_TEMPO, {200});
    d.command(105 * MS, CMD_START_PLAY);
    EXPECT_EQ(d.host(), bytes{0xF0});
    d.write(105 * MS, {68, 0x80, 60, 0});  // tick 80 from the start: 63 + 68 * 2.5 ms
    EXPECT_EQ(d.host(), bytes{0xFD}) << "tick 25, due at 95.5 ms, comes at once";
    marks = d.clock_marks_until(233 * MS);
    std::vector<int64_t> expected;
    for (int tick = 30; tick <= 80; tick += 5) expected.push_back(63 * MS + (tick - 12) * 2'500'000);
    EXPECT_EQ(marks, expected);
    EXPECT_EQ(d.stamps(), (std::vector<int64_t>{233 * MS}));
}

// The marks go between the requests in time order and the track-data conversation reads
// exactly as without them.
TEST(DeviceCoreClockToHost, MarksInterleaveWithRequests) {
    device d;
    d.command(0, CMD_CLOCK_TO_HOST_ON);  // every 60 ticks
    d.start(0);
    bytes seen = d.host();
    for (int event = 0; event < 3; ++event) {
        d.write(d.core.now_ns, {100, 0x90, uint8_t(60 + event), 100});
        while (std::find(d.core.host_bytes.begin(), d.core.host_bytes.end(), 0xF0) ==
               d.core.host_bytes.end())
            core_advance(d.core, *core_next_due(d.core));
        bytes more = d.host();
        seen.insert(seen.end(), more.begin(), more.end());
    }
    // At 1500 ms the request and a mark fall together: the request first.
    EXPECT_EQ(seen, (bytes{0xF0, 0xFD, 0xF0, 0xFD, 0xFD, 0xF0, 0xFD, 0xF0, 0xFD}));
    EXPECT_EQ(d.stamps(), (std::vector<int64_t>{500 * MS, 1000 * MS, 1500 * MS}));
}

}  // namespace
