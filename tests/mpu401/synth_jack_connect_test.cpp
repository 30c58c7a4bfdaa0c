// The synth's audio ports on JACK go to the server's playback ports by themselves, but a
// port someone connected already is left as it is. Against a jackd with its dummy backend
// that the test starts itself (skipped where jackd is not installed).

#include "platform/mpu401/driver.h"
#include "platform/mpu401/jack_playback.h"
#include "platform/mpu401/sink.h"
#include "tests/mpu401/device_file.h"
#include "tests/mpu401/jack_server.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Tests run against a private JACK server through two routes: calling connect_to_playback
// directly, and opening the synth, first as a bare sink and then behind the device. The fixture
// brings the server up and holds an observer client, through which the tests read the port graph.
// Routing is judged by the peers JACK reports for a port, so no audio is examined. The device test
// goes through set_sound and read_sound, which wrap the driver's control calls. The server's name
// travels through the environment, so it has to be set before a client is opened.
constexpr const char* SMALL_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* LARGE_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Sends the settings as the call's parameter block and takes the explanation from its data buffer.
// Gain, reverb, chorus and the SoundFont are filled in; the other fields stay zero, audio among
// them.
APIRET set_sound(HFILE device, const std::string& soundfont, std::string& reason) {
    mpu401::sound_block block{};
    block.gain_milli = 400;
    block.reverb = block.chorus = 1;
    // Copying one byte less than the field holds keeps the final zero of the cleared block, so the
    // path stays terminated; a longer path is cut short.
    std::strncpy(block.soundfont, soundfont.c_str(), sizeof block.soundfont - 1);
    ULONG length = sizeof block;
    // Cleared first, so reason becomes an empty string when the call writes no text.
    char text[300] = {};
    ULONG text_length = sizeof text;
    const APIRET rc = DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SET_SOUND,
                                  &block, sizeof block, &length, text, sizeof text, &text_length);
    reason = text;
    return rc;
}

// The return code is dropped: a call that fails without writing gives back a zeroed block, whose
// empty strings then fail the caller's comparison.
mpu401::sound_block read_sound(HFILE device) {
    mpu401::sound_block block{};
    ULONG length = sizeof block;
    DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_READ_SOUND, &block,
                sizeof block, &length, nullptr, 0, nullptr);
    return block;
}

class JackPlayback : public testing::Test {
protected:
    void SetUp() override {
        const std::string jack_wait = jacktest::find_program("jack_wait");
        if (jack_wait.empty()) GTEST_SKIP() << "jackd is not installed (apt-get install jackd2)";
        // The process id keeps test runs going on at the same time from sharing a server name.
        const std::string name = "tarnelio_connect_test_" + std::to_string(getpid());
        const std::string log = (fs::path(testing::TempDir()) / (name + ".log")).string();
        // Clients that name no server, the synth's among them, reach this one through the
        // variable. JACK_NO_START_SERVER keeps libjack from launching a server of its own.
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        std::string why;
        if (!server_.start(name, 48000, 256, log, why)) GTEST_SKIP() << why;
        // Waits up to 10 seconds for the server to answer; a non-zero exit skips the test.
        const std::string wait = jack_wait + " -s " + name + " -w -t 10 >/dev/null 2>&1";
        if (std::system(wait.c_str()) != 0) GTEST_SKIP() << "jackd -d dummy did not come up (see " << log << ")";
        client_ = server_.open_client("connect_test_observer", std::chrono::seconds(10));
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped, when client_ is still null.
        if (client_) jack_client_close(client_);
        unsetenv("JACK_DEFAULT_SERVER");
    }
    // Gives an empty list both for an unknown port and for one without connections.
    std::vector<std::string> connections(const std::string& port_name) {
        std::vector<std::string> result;
        jack_port_t* port = jack_port_by_name(client_, port_name.c_str());
        if (!port) return result;
        // This call, unlike jack_port_get_connections, works for ports another client owns. It
        // returns null when there are no connections, hence the check in the loop.
        const char** names = jack_port_get_all_connections(client_, port);
        for (const char** name = names; name && *name; ++name) result.emplace_back(*name);
        jack_free(names);
        return result;
    }

    // Destroyed after TearDown, so the server object outlives the observer client.
    jacktest::server server_;
    jack_client_t* client_ = nullptr;
};

TEST_F(JackPlayback, ConnectsOnlyThePortsNobodyConnected) {
    jack_client_t* synth = server_.open_client("tarnelio-synth", std::chrono::seconds(10));
    ASSERT_NE(synth, nullptr);
    for (const char* name : {"left", "right"})
        ASSERT_NE(jack_port_register(synth, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), nullptr);
    // JACK refuses to connect the ports of a client that is not active.
    ASSERT_EQ(jack_activate(synth), 0);
    // The user's routing: left to the second speaker.
    ASSERT_EQ(jack_connect(client_, "tarnelio-synth:left", "system:playback_2"), 0);

    std::string error;
    // The optional group also matches a name JACK made unique, such as tarnelio-synth-01. The
    // result 1 counts the right port alone. That port still goes to playback_2, its own place in
    // the order, although left is there already.
    EXPECT_EQ(mpu401::jack::connect_to_playback("^tarnelio-synth(-[0-9]+)?:", error), 1) << error;
    EXPECT_EQ(connections("tarnelio-synth:left"), std::vector<std::string>{"system:playback_2"});
    EXPECT_EQ(connections("tarnelio-synth:right"), std::vector<std::string>{"system:playback_2"});
    jack_client_close(synth);
}

TEST_F(JackPlayback, SynthOnJackGoesToThePlaybackPorts) {
    if (!fs::exists(SMALL_SOUNDFONT)) GTEST_SKIP() << SMALL_SOUNDFONT << " missing (timgm6mb-soundfont)";
    mpu401::sink_context context;
    context.open_instant_ns = 0;
    context.options = {{"audio", "jack"}};
    std::string error;
    std::unique_ptr<mpu401::sink> synth = mpu401::find_sink_kind("synth")->open(SMALL_SOUNDFONT, context, error);
    ASSERT_NE(synth, nullptr) << error;
    ASSERT_TRUE(synth->wait_ready(error)) << error;
    mpu401::sound_settings in_use;
    ASSERT_TRUE(synth->sound(in_use));
    EXPECT_EQ(in_use.audio, "jack");
    EXPECT_EQ(in_use.soundfont, SMALL_SOUNDFONT);

    // The colon ends the client name, so a suffixed client would not be counted here.
    const char** ports = jack_get_ports(client_, "^tarnelio-synth:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    std::vector<std::string> names;
    for (const char** name = ports; name && *name; ++name) names.emplace_back(*name);
    jack_free(ports);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(connections(names[0]), std::vector<std::string>{"system:playback_1"});
    EXPECT_EQ(connections(names[1]), std::vector<std::string>{"system:playback_2"});
    synth->close();
}

// The real synth sink behind the device: another SoundFont loads while the first plays,
// then takes over with its ports connected; one that fails to load leaves the first.
TEST_F(JackPlayback, DeviceSwitchesItsSynthAndRefusesABrokenSoundFont) {
    if (!fs::exists(SMALL_SOUNDFONT) || !fs::exists(LARGE_SOUNDFONT))
        GTEST_SKIP() << "needs timgm6mb-soundfont and fluid-soundfont-gm";
    const fs::path broken = fs::path(testing::TempDir()) / "broken.sf2";
    {
        // The first 4096 bytes keep the start of a real SoundFont but lack the rest, so the file
        // is recognisable yet cannot load.
        std::ifstream in(SMALL_SOUNDFONT, std::ios::binary);
        std::vector<char> start(4096);
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the device reads them.
        std::ofstream(broken, std::ios::binary).write(start.data(), static_cast<std::streamsize>(start.size()));
    }
    devicefile::mpu_device device;
    ASSERT_EQ(device.open(std::string("synth:") + SMALL_SOUNDFONT + ",audio=jack"), NO_ERROR);
    EXPECT_STREQ(read_sound(device.hf).soundfont, SMALL_SOUNDFONT);
    EXPECT_STREQ(read_sound(device.hf).audio, "jack");

    std::string reason;
    ASSERT_EQ(set_sound(device.hf, LARGE_SOUNDFONT, reason), NO_ERROR) << reason;
    EXPECT_STREQ(read_sound(device.hf).soundfont, LARGE_SOUNDFONT);
    // The old synth closes on a thread of its own once its tail has rung out: wait for it.
    std::vector<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        // Each pass lists afresh. While both synths are open there are four ports, two each; the
        // loop ends at two, or leaves the last listing for the assertion when time runs out.
        names.clear();
        // Without a colon the pattern takes in both synths, since two clients open at once cannot
        // share a name.
        const char** ports = jack_get_ports(client_, "^tarnelio-synth", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (const char** name = ports; name && *name; ++name) names.emplace_back(*name);
        jack_free(ports);
        if (names.size() == 2u)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(names.size(), 2u) << "the old synth's ports are gone";
    EXPECT_EQ(connections(names[0]), std::vector<std::string>{"system:playback_1"});
    EXPECT_EQ(connections(names[1]), std::vector<std::string>{"system:playback_2"});

    // The refusal must show in the code and the text, and the next read must still name the large
    // SoundFont.
    EXPECT_EQ(set_sound(device.hf, broken.string(), reason), mpu401::MPU_ERROR_BAD_SOUND);
    EXPECT_NE(reason.find("cannot load SoundFont"), std::string::npos) << reason;
    EXPECT_STREQ(read_sound(device.hf).soundfont, LARGE_SOUNDFONT);
    device.close();
}

}  // namespace
