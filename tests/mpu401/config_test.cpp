/*
 * Checks how the driver's comma-separated configuration text becomes a list of sinks, a few typed
 * settings and a map of options left for the sinks. Each case parses into a fresh config, warning
 * list and error string, so nothing carries over between cases. Two outcomes are kept apart: a bad
 * option value still parses, with a warning and the default restored, while an unknown sink name
 * fails the whole text with an error.
 */
#include "platform/mpu401/config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using mpu401::driver_config;
using mpu401::parse_config;

// Flattens the sinks into one string, in order, so a single comparison covers count, names and
// arguments. The brackets make an empty argument visible: a null sink followed by an smf one gives
// "null[] smf[/tmp/x.mid]".
std::string sink_list(const driver_config& config) {
    std::string out;
    for (const auto& choice : config.sinks) {
        if (!out.empty()) out += " ";
        out += choice.name + "[" + choice.argument + "]";
    }
    return out;
}

struct good_case {
    const char* name;
    const char* text;
    // Written in the form sink_list() produces.
    const char* sinks;
    bool virtual_clock;
    bool send_realtime;
    uint32_t read_wait_ms;
};

TEST(Config, ParsesSinksAndOptions) {
    const good_case cases[] = {
        {"empty gives the default", "", "synth[]", false, false, 300},
        {"only commas", ",, ,", "synth[]", false, false, 300},
        {"options alone keep the default sink", "clock=virtual", "synth[]", true, false, 300},
        {"smf with path", "smf:/tmp/a.mid", "smf[/tmp/a.mid]", false, false, 300},
        {"two sinks and options", "null, smf:/tmp/x.mid ,clock=virtual,realtime=on,read-wait=50",
         "null[] smf[/tmp/x.mid]", true, true, 50},
        {"= inside an argument", "smf:/tmp/a=b.mid", "smf[/tmp/a=b.mid]", false, false, 300},
        {": inside an argument", "smf:/tmp/a:b.mid", "smf[/tmp/a:b.mid]", false, false, 300},
        {"real clock explicitly", "clock=real,realtime=off", "synth[]", false, false, 300},
        {"read-wait 0", "read-wait=0", "synth[]", false, false, 0},
        {"last option wins", "clock=virtual,clock=real", "synth[]", false, false, 300},
    };
    for (const auto& c : cases) {
        driver_config config;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(parse_config(c.text, config, warnings, error)) << c.name << ": " << error;
        EXPECT_EQ(sink_list(config), c.sinks) << c.name;
        EXPECT_EQ(config.virtual_clock, c.virtual_clock) << c.name;
        EXPECT_EQ(config.send_realtime, c.send_realtime) << c.name;
        EXPECT_EQ(config.read_wait_ms, c.read_wait_ms) << c.name;
        EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings[0]);
        EXPECT_FALSE(config.help) << c.name;
    }
}

// The sink comes after the options here, so options are accepted ahead of any sink name. Their
// values are kept as text, not converted.
TEST(Config, PassesOtherOptionsToTheSinks) {
    driver_config config;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(parse_config("gain=0.8,audio=pulseaudio,null", config, warnings, error));
    EXPECT_EQ(config.options.at("gain"), "0.8");
    EXPECT_EQ(config.options.at("audio"), "pulseaudio");
}

TEST(Config, BadOptionValuesFallBackToDefaultsWithAWarning) {
    struct bad_case {
        const char* text;
        const char* warning_names;
    };
    // The first two rows set a non-default value before the bad one, so the bad value must bring
    // the default back and not merely leave the earlier value standing. 99999999999 is a
    // well-formed number but exceeds 4294967295, the most the 32-bit read_wait_ms can hold.
    const bad_case cases[] = {
        {"clock=virtual,clock=fast", "clock=fast"},
        {"realtime=on,realtime=yes", "realtime=yes"},
        {"read-wait=abc", "read-wait=abc"},
        {"read-wait=", "read-wait="},
        {"read-wait=-5", "read-wait=-5"},
        {"read-wait=50ms", "read-wait=50ms"},
        {"read-wait=99999999999", "read-wait=99999999999"},
        // The sinks' options are checked whether or not their sink is named.
        {"null,foo=bar", "unknown option foo=bar"},
        {"null,gain=abc", "gain=abc is not a gain"},
        {"null,latency=-5", "latency=-5 is not a latency"},
        {"smf:/tmp/a.mid,reverb=maybe", "reverb=maybe"},
        {"null,audio=speaker", "audio=speaker"},
        {"null,wav-format=mp3", "wav-format=mp3"},
        {"null,soundfont=", "soundfont="},
    };
    for (const auto& c : cases) {
        driver_config config;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(parse_config(c.text, config, warnings, error)) << c.text;
        // Exactly one warning: the good items beside the bad one must raise none.
        ASSERT_EQ(warnings.size(), 1u) << c.text;
        EXPECT_NE(warnings[0].find(c.warning_names), std::string::npos) << warnings[0];
        EXPECT_FALSE(config.virtual_clock) << c.text;
        EXPECT_FALSE(config.send_realtime) << c.text;
        EXPECT_EQ(config.read_wait_ms, mpu401::DEFAULT_READ_WAIT_MS) << c.text;
        // What a sink would read of the bad item: nothing, so it keeps its default.
        const std::string key = std::string(c.warning_names).substr(
            c.warning_names[0] == 'u' ? std::string("unknown option ").size() : 0);
        // The key is cut out of the expected warning text. "unknown option foo=bar" starts with
        // 'u', so its first 15 characters are dropped and "foo" is left before the '='; "gain=abc
        // is not a gain" gives "gain" directly. A new row whose warning starts with 'u' in any
        // other way would break this.
        EXPECT_EQ(config.options.count(key.substr(0, key.find('='))), 0u) << c.text;
    }
}

TEST(Config, SinkOptionsInRangePass) {
    driver_config config;
    std::vector<std::string> warnings;
    std::string error;
    // Gain and latency are each given twice so that two values of each are checked for warnings in
    // one parse.
    ASSERT_TRUE(parse_config("null,gain=0,gain=2.5,latency=0,latency=1000,reverb=off,chorus=yes,"
                             "audio=jack,soundfont=/x.sf2,wav-format=float",
                             config, warnings, error));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(config.options.at("gain"), "2.5");
    // Nine options are given, but gain and latency repeat, which leaves seven keys; null is a sink
    // and is not counted.
    EXPECT_EQ(config.options.size(), 7u);
}

TEST(Config, UnknownSinkFailsWithTheValidNames) {
    // The second text shows that one bad name among good sinks is enough to fail, and "Null" that
    // names are matched with case.
    for (const char* text : {"bogus", "null,smf:/tmp/a.mid,midi:3", "Null"}) {
        driver_config config;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_FALSE(parse_config(text, config, warnings, error)) << text;
        EXPECT_NE(error.find("unknown MIDI OUT sink"), std::string::npos) << error;
        EXPECT_NE(error.find("null"), std::string::npos) << error;
        EXPECT_NE(error.find("smf"), std::string::npos) << error;
        // The error has to list the valid names and still fit on a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

TEST(Config, HelpIsRecognisedAndListsTheOptions) {
    driver_config config;
    std::vector<std::string> warnings;
    std::string error;
    // The spaces around the word must not stop it from being recognised, nor make it an unknown
    // sink.
    ASSERT_TRUE(parse_config(" help ", config, warnings, error));
    EXPECT_TRUE(config.help);
    std::ostringstream out;
    mpu401::write_config_help(out);
    for (const char* word : {"clock=real|virtual", "realtime=on|off", "read-wait=MS"}) {
        EXPECT_NE(out.str().find(word), std::string::npos) << word;
    }
}

}  // namespace
