// Whole songs through the driver on the virtual clock, captured by the smf sink: at each
// instant of device time, once the device has asked for the first event after it, the
// driver's report of what sounds must equal what sounds then by the capture (worked out here from the capture alone, with plain
// sets), and after the device's reset nothing is lit. Nothing stays lit that does not sound,
// nothing sounds that is not lit.
// Linked with mpu401_driver: the driver is registered before main.

#include "device_host.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/sounding.h"
#include "tests/mpu401/keys_text.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using devicehost::host_event;
using testsupport::timed_message;
using keys_t = std::array<uint8_t, mpu401::KEY_COUNT>;

constexpr uint8_t SONG_TEMPO_BPM = 120;
constexpr uint32_t TAIL_TICKS = 48;
constexpr double US_PER_TICK = 60e6 / (SONG_TEMPO_BPM * devicehost::TIMEBASE_PPQ);

// What sounds after a list of messages, by the rules a General MIDI synth follows, kept as
// the sets of notes each channel holds by key, by the sustain pedal, and by the sostenuto
// pedal (which keeps the notes it caught).
struct reference_synth {
    std::array<std::set<int>, 16> held, pedal_held, caught, kept;
    std::array<bool, 16> pedal{};
    std::map<std::pair<int, int>, uint64_t> struck;  // (key, channel) -> strike number
    uint64_t strikes = 0;

    void end_note(int channel, int key) {
        if (!held[channel].erase(key)) return;
        if (caught[channel].count(key))
            kept[channel].insert(key);
        else if (pedal[channel])
            pedal_held[channel].insert(key);
    }
    void end_notes(int channel) {
        const std::set<int> notes = held[channel];
        for (int key : notes) end_note(channel, key);
    }

    void hear(const std::vector<uint8_t>& bytes) {
        if (bytes.size() < 3 || bytes[0] < 0x80 || bytes[0] >= 0xF0) return;
        const int channel = bytes[0] & 0x0F, kind = bytes[0] & 0xF0, a = bytes[1], b = bytes[2];
        if (kind == 0x90 && b > 0) {
            held[channel].insert(a);
            pedal_held[channel].erase(a);
            kept[channel].erase(a);
            struck[{a, channel}] = ++strikes;
        } else if (kind == 0x80 || kind == 0x90) {
            end_note(channel, a);
        } else if (kind == 0xB0) {
            if (a == 64) pedal[channel] = b >= 64;
            if ((a == 64 && b < 64) || a == 121) {
                pedal[channel] = false;
                pedal_held[channel].clear();
            }
            if (a == 66 && b >= 64) caught[channel].insert(held[channel].begin(), held[channel].end());
            if ((a == 66 && b < 64) || a == 121 || a == 120) caught[channel].clear(), kept[channel].clear();
            if (a == 120) held[channel].clear(), pedal_held[channel].clear();
            if (a >= 123) end_notes(channel);
        }
    }

    keys_t keys() const {
        keys_t keys{};
        for (int key = 0; key < mpu401::KEY_COUNT; ++key) {
            int last = -1;
            bool by_key = false;
            for (int channel = 0; channel < 16; ++channel) {
                const bool holds = held[channel].count(key) > 0;
                if (!holds && !pedal_held[channel].count(key) && !kept[channel].count(key)) continue;
                by_key |= holds;
                if (last < 0 || struck.at({key, channel}) > struck.at({key, last})) last = channel;
            }
            if (last >= 0)
                keys[key] = uint8_t(last | (by_key ? mpu401::SOUNDING_HELD : mpu401::SOUNDING_PEDAL));
        }
        return keys;
    }
};

using soundingtest::keys_text;

struct snapshot {
    int64_t as_of_ns = 0;
    keys_t keys{};
};

mpu401::sounding_block read_sounding(HFILE hf) {
    mpu401::sounding_block block{};
    ULONG length = sizeof block;
    EXPECT_EQ(DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SOUNDING, &block,
                          sizeof block, &length, nullptr, 0, nullptr),
              NO_ERROR);
    EXPECT_EQ(length, sizeof block);
    return block;
}

struct song_result {
    size_t instants = 0;     // snapshots compared
    size_t lit = 0;          // of them with a key lit
    size_t pale = 0;         // with a key held only by a pedal
    size_t mismatches = 0;
};

// Plays events, snapshots at every request, resets the device and snapshots once more, then
// compares each snapshot with the capture's reference at its instant.
song_result play_and_compare(const std::string& name, const std::vector<host_event>& events) {
    song_result result;
    const std::string path = (fs::path(testing::TempDir()) / (name + ".mid")).string();
    fs::remove(path);
    std::vector<snapshot> snapshots;
    {
        devicehost::host device;
        EXPECT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        const auto look = [&] {
            const mpu401::sounding_block block = read_sounding(device.handle());
            snapshot taken{block.as_of_ns, {}};
            std::copy(std::begin(block.keys), std::end(block.keys), taken.keys.begin());
            EXPECT_EQ(block.heard_after_us, 0u) << "the virtual clock hears what leaves";
            snapshots.push_back(taken);
        };
        std::string error;
        EXPECT_TRUE(device.play(events, SONG_TEMPO_BPM, TAIL_TICKS, error, look)) << error;
        EXPECT_EQ(DosDevIOCtl(device.handle(), mpu401::IOCTL_CATEGORY_COMMAND, mpu401::CMD_RESET,
                              nullptr, 0, nullptr, nullptr, 0, nullptr),
                  NO_ERROR);
        look();
        EXPECT_EQ(snapshots.back().keys, keys_t{}) << "after the reset:" << keys_text(snapshots.back().keys);
    }
    std::string error;
    const std::vector<timed_message> captured = testsupport::smf_read_timed(path, &error);
    EXPECT_TRUE(error.empty()) << error;

    reference_synth synth;
    size_t next = 0;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const snapshot& taken = snapshots[i];
        // Events of one instant play one by one: what sounds then is what the last one left.
        if (i + 1 < snapshots.size() && snapshots[i + 1].as_of_ns == taken.as_of_ns) continue;
        // The capture keeps device time to the microsecond; instants are ticks apart.
        while (next < captured.size() && std::llround(captured[next].time_us) * 1000 <= taken.as_of_ns)
            synth.hear(captured[next++].bytes);
        const keys_t want = synth.keys();
        ++result.instants;
        result.lit += want != keys_t{};
        result.pale += std::any_of(want.begin(), want.end(),
                                   [](uint8_t key) { return key & mpu401::SOUNDING_PEDAL; });
        if (taken.keys != want && result.mismatches++ < 3) {
            ADD_FAILURE() << name << " at " << taken.as_of_ns << " ns:\n  reported"
                          << keys_text(taken.keys) << "\n  sounding" << keys_text(want);
        }
    }
    EXPECT_EQ(next, captured.size()) << "capture messages after the last snapshot";
    return result;
}

// A file's channel messages as one track at SONG_TEMPO_BPM, with the file's own timing.
std::vector<host_event> events_of_file(const std::string& path, std::string& error) {
    std::vector<host_event> events;
    int64_t last_tick = 0;
    for (const timed_message& message :
         testsupport::channel_messages(testsupport::smf_read_timed(path, &error))) {
        const int64_t tick = std::llround(message.time_us / US_PER_TICK);
        events.push_back({uint32_t(std::max<int64_t>(tick - last_tick, 0)), message.bytes, 0});
        last_tick = std::max(last_tick, tick);
    }
    return events;
}

// A dense stream with all that ends notes: chords on many channels, one key struck on
// several channels, sustain and sostenuto pedals (and values around 64), velocity-0 note-offs, notes outside the
// piano, All Notes Off, All Sound Off, Reset All Controllers and the mode messages.
std::vector<host_event> generated_song(uint32_t seed, int count) {
    std::mt19937 random(seed);
    const auto below = [&](int n) { return int(random() % uint32_t(n)); };
    std::vector<host_event> events;
    std::vector<std::pair<int, int>> sounding;  // (channel, key) struck and not yet released
    int last_key = 60;
    for (int i = 0; i < count; ++i) {
        const int roll = below(100);
        const uint32_t delay = below(3) == 0 ? 0 : below(20) == 0 ? 300 : 1 + below(24);
        const int channel = below(16);
        std::vector<uint8_t> bytes;
        if (roll < 35) {
            const int key = below(10) == 0 ? below(128) : below(5) == 0 ? last_key : 21 + below(88);
            bytes = {uint8_t(0x90 | channel), uint8_t(key), uint8_t(1 + below(127))};
            sounding.push_back({channel, key});
            last_key = key;
        } else if (roll < 65 && !sounding.empty()) {
            const size_t pick = below(int(sounding.size()));
            auto [on_channel, key] = sounding[pick];
            sounding.erase(sounding.begin() + long(pick));
            bytes = below(2) ? std::vector<uint8_t>{uint8_t(0x90 | on_channel), uint8_t(key), 0}
                             : std::vector<uint8_t>{uint8_t(0x80 | on_channel), uint8_t(key), 64};
        } else if (roll < 80) {
            const int values[] = {0, 63, 64, 127};
            bytes = {uint8_t(0xB0 | channel), uint8_t(below(3) ? 64 : 66), uint8_t(values[below(4)])};
        } else if (roll < 85) {
            const int endings[] = {120, 121, 123, 123, 123, 124, 125, 126, 127};
            bytes = {uint8_t(0xB0 | channel), uint8_t(endings[below(9)]), 0};
        } else if (roll < 90) {
            bytes = {uint8_t(0xC0 | channel), uint8_t(below(128))};
        } else {
            bytes = {uint8_t(0xB0 | channel), 7, uint8_t(below(128))};
        }
        events.push_back({delay, bytes, 0});
    }
    return events;
}

void expect_all_agree(const std::string& name, const song_result& result) {
    EXPECT_EQ(result.mismatches, 0u) << name << ": of " << result.instants << " instants";
}

TEST(SoundingSong, DemoSongsAgreeWithTheCaptureAtEveryInstant) {
    const fs::path folder = fs::path(TARNELIO_SOURCE_DIR) / "resources" / "demo";
    size_t songs = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".mid") continue;
        const std::string name = entry.path().stem().string();
        std::string error;
        const std::vector<host_event> events = events_of_file(entry.path().string(), error);
        ASSERT_TRUE(error.empty()) << name << ": " << error;
        const song_result result = play_and_compare(name, events);
        expect_all_agree(name, result);
        EXPECT_GT(result.lit, result.instants / 3) << name;
        ++songs;
    }
    EXPECT_GE(songs, 3u);
}

TEST(SoundingSong, GeneratedDenseSongsAgreeWithTheCaptureAtEveryInstant) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::string name = "generated-" + std::to_string(seed);
        const song_result result = play_and_compare(name, generated_song(seed, 6000));
        expect_all_agree(name, result);
        EXPECT_GT(result.lit, result.instants / 2) << name;
        EXPECT_GT(result.pale, result.instants / 20) << name << ": the pedal held too little";
    }
}

TEST(SoundingSong, PublicTestFilesAgreeWithTheCaptureAtEveryInstant) {
    const fs::path folder = TARNELIO_TESTDATA;
    if (!fs::is_directory(folder)) GTEST_SKIP() << "no public test files in " << folder;
    size_t songs = 0, lit = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".mid") continue;
        const std::string name = entry.path().stem().string();
        std::string error;
        const std::vector<host_event> events = events_of_file(entry.path().string(), error);
        if (!error.empty() || events.empty()) continue;  // the malformed and the empty ones
        const song_result result = play_and_compare(name, events);
        expect_all_agree(name, result);
        ++songs;
        lit += result.lit > 0;  // some only end notes that never sounded
    }
    EXPECT_GT(lit, songs / 2) << "of " << songs << " files";
}

}  // namespace
