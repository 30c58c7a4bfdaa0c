// The same for JACK MIDI ports, of a jackd with its dummy backend that the test starts
// itself (skipped where jackd is not installed): an output port added and one removed while a
// song plays, a port that goes and comes back (output and MIDI IN), a port that is not there.
// Left out of the ThreadSanitizer run, as the other JACK tests are.

#include "tests/mpu401/jack_server.h"
#include "tests/mpu401/output_set_host.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <optional>

namespace {

using namespace outputset;
namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Two JACK receivers of the test's own.
class JackOutputs : public testing::Test {
protected:
    struct receiver {
        jack_port_t* port = nullptr;
        heard_log heard;
    };
    // A skip or failed assertion returns from here at once and the test body does not run, but
    // TearDown still does, possibly with no client yet.
    void SetUp() override {
        const std::string jack_wait = jacktest::find_program("jack_wait");
        if (jack_wait.empty()) GTEST_SKIP() << "jackd is not installed (apt-get install jackd2)";
        const std::string name = "tarnelio_outputs_test_" + std::to_string(getpid());
        const std::string log = (fs::path(testing::TempDir()) / (name + ".log")).string();
        // Set before anything connects, because the driver's config strings name ports but no
        // server; this variable leads its JACK client to the test's own. It is an optional because
        // the name is only made up here.
        server_env_.emplace("JACK_DEFAULT_SERVER", name);
        std::string why;
        if (!server_.start(name, 48000, 256, log, why)) GTEST_SKIP() << why;
        // Waits up to ten seconds for the server to answer, so a jackd that starts but does not
        // come up means a skip and not a failure.
        const std::string wait = jack_wait + " -s " + name + " -w -t 10 >/dev/null 2>&1";
        if (std::system(wait.c_str()) != 0) GTEST_SKIP() << "jackd -d dummy did not come up (see " << log << ")";
        client_ = server_.open_client("receivers", std::chrono::seconds(10));
        ASSERT_NE(client_, nullptr);
        for (receiver* each : {&a_, &b_}) {
            const char* port_name = each == &a_ ? "a" : "b";
            each->port = jack_port_register(client_, port_name, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
            ASSERT_NE(each->port, nullptr);
        }
        // The ports and the callback are in place before activation, so process() never sees a
        // null port.
        jack_set_process_callback(client_, process, this);
        ASSERT_EQ(jack_activate(client_), 0);
    }
    void TearDown() override {
        // Closing the client ends the callbacks while the logs they write to still exist, and
        // before server_ is destroyed.
        if (client_) jack_client_close(client_);
    }
    // A test's receiver: a lock on JACK's thread is acceptable here, nothing measures time.
    static int process(jack_nframes_t frames, void* self) {
        auto* test = static_cast<JackOutputs*>(self);
        for (receiver* each : {&test->a_, &test->b_}) {
            // The buffer belongs to this cycle only, which is why the event bytes are copied into
            // the log.
            void* buffer = jack_port_get_buffer(each->port, frames);
            const uint32_t count = jack_midi_get_event_count(buffer);
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) == 0)
                    each->heard.add(bytes(event.buffer, event.buffer + event.size));
            }
        }
        return 0;
    }

    jacktest::server server_;
    std::optional<jacktest::scoped_env> server_env_;
    jack_client_t* client_ = nullptr;
    receiver a_, b_;
};

TEST_F(JackOutputs, AddedPortHearsTheStateAndRemovedOneItsNotesOff) {
    devicehost::host host;
    ASSERT_EQ(host.open("jack:receivers:a,clock=virtual"), NO_ERROR);
    const std::string listed = read_outputs(host.handle());
    // A port in use is still listed among the available ones: receivers:a has an "out" line here
    // although the device is playing to it.
    EXPECT_NE(listed.find("out jack:receivers:a\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("out jack:receivers:b\n"), std::string::npos) << listed;
    // The driver's own JACK ports must not be offered as outputs.
    EXPECT_EQ(listed.find("out jack:tarnelio"), std::string::npos) << listed;
    size_t asked = 0;
    // A value no request is expected to return: should the song end before its turn comes, the
    // checks after the song fail.
    APIRET added = 0xFFFF, removed = 0xFFFF;
    std::string error;
    ASSERT_TRUE(host.play(song(), SONG_TEMPO_BPM, 24, error, [&] {
        // Called each time the device asks for an event, with at as that event's index. At 6 the
        // note off of 60 has played and 62 is still to come; at 8 the note off of 62 has played
        // and 64 is still to come.
        const size_t at = asked++;
        if (at == ADD_AT) added = set_outputs(host.handle(), "jack:receivers:a\njack:receivers:b");
        // A request gives the complete set wanted, so an output is removed by leaving its line
        // out.
        if (at == REMOVE_AT) removed = set_outputs(host.handle(), "jack:receivers:b");
    })) << error;
    host.close();
    EXPECT_EQ(added, NO_ERROR);
    EXPECT_EQ(removed, NO_ERROR);
    // Channel 16's All Notes Off serves as the end mark: once both ports have heard it, the logs
    // can be compared. JACK delivers on its own thread, so they may lag behind host.close().
    ASSERT_TRUE(b_.heard.wait_for({0xBF, 123, 0}));
    ASSERT_TRUE(a_.heard.wait_for({0xBF, 123, 0}));
    expect_added_and_removed(b_.heard.messages(), a_.heard.messages());
}

// A port unregistered is said once and let go, the other plays on; registered again, it is
// used again and hears the channels' state before the next note.
struct comeback_port {
    // Set by the test's thread and read by JACK's. While it is null the callback ignores whatever
    // arrives.
    std::atomic<jack_port_t*> port{nullptr};
    heard_log heard;
};

int comeback_process(jack_nframes_t frames, void* self) {
    auto* receiver = static_cast<comeback_port*>(self);
    jack_port_t* port = receiver->port.load();
    if (port == nullptr) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) == 0)
            receiver->heard.add(bytes(event.buffer, event.buffer + event.size));
    }
    return 0;
}

TEST_F(JackOutputs, PortThatGoesAndComesBackIsSaidOnceAndUsedAgain) {
    kept_reports reports;
    devicefile::mpu_device device;
    ASSERT_EQ(device.open("jack:receivers:a"), NO_ERROR);
    comeback_port receiver;
    jack_client_t* second = server_.open_client("second", std::chrono::seconds(10));
    ASSERT_NE(second, nullptr);
    jack_set_process_callback(second, comeback_process, &receiver);
    // This first port is not stored in receiver.port, so nothing sent to it is logged. What
    // receiver hears later can only have come through the port registered the second time.
    jack_port_t* port = jack_port_register(second, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(jack_activate(second), 0);
    ASSERT_EQ(set_outputs(device.hf, "jack:receivers:a\njack:second:in"), NO_ERROR);
    // Sets a program on the channel, the state that the returning port must be told about.
    send_now(device, {0xC3, 9});
    ASSERT_TRUE(a_.heard.wait_for({0xC3, 9}));

    ASSERT_EQ(jack_port_unregister(second, port), 0);
    ASSERT_TRUE(wait_for_line("jack:second:in has gone"));
    // An "out" line straight after the first "use" line means that receivers:a is the only output
    // left in use.
    ASSERT_TRUE(wait_for_outputs(device.hf, "use jack:receivers:a\nout "));
    send_now(device, {0x93, 60, 100});
    EXPECT_TRUE(a_.heard.wait_for({0x93, 60, 100}));

    port = jack_port_register(second, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ASSERT_NE(port, nullptr);
    // Done before waiting for the driver to find the port: the state is sent when the port is
    // taken up again, and a callback still holding null would lose it.
    receiver.port.store(port);
    ASSERT_TRUE(wait_for_outputs(device.hf, "use jack:receivers:a\nuse jack:second:in\n"));
    send_now(device, {0x93, 62, 100});
    ASSERT_TRUE(receiver.heard.wait_for({0x93, 62, 100}));
    device.close();
    // The callback writes to receiver, a local, so its client has to be closed before the test
    // returns.
    jack_client_close(second);
    const std::vector<bytes> heard = receiver.heard.messages();
    ASSERT_GE(heard.size(), 2u);
    // The program change from before the port went is repeated first, then the new note. Note 60,
    // played while the port was away, is not made up for.
    EXPECT_EQ(heard[0], (bytes{0xC3, 9}));
    EXPECT_EQ(heard[1], (bytes{0x93, 62, 100}));
    // One line for the going and none naming the port for its return.
    EXPECT_EQ(lines_with("jack:second:in"), 1u);
}

// The JACK port MIDI IN comes from, unregistered and registered again: said once, then used
// again, its notes reaching MIDI OUT through thru.
struct sender_port {
    std::atomic<jack_port_t*> port{nullptr};
    std::atomic<int> note{-1};  // the note to send in the next cycle
};

int sender_process(jack_nframes_t frames, void* self) {
    auto* sender = static_cast<sender_port*>(self);
    jack_port_t* port = sender->port.load();
    if (port == nullptr) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    // JACK does not empty an output port's MIDI buffer, so it is cleared in each cycle, also when
    // nothing is sent.
    jack_midi_clear_buffer(buffer);
    // Taking the note and leaving -1 in one step sends it once only. A note stored while the port
    // is null stays until a port is there, as that case returns earlier.
    const int note = sender->note.exchange(-1);
    if (note >= 0) {
        const jack_midi_data_t on[] = {0x90, static_cast<jack_midi_data_t>(note), 80};
        jack_midi_event_write(buffer, 0, on, sizeof on);
    }
    return 0;
}

TEST_F(JackOutputs, InputPortThatGoesAndComesBackIsSaidOnceAndUsedAgain) {
    kept_reports reports;
    devicefile::mpu_device device;
    ASSERT_EQ(device.open("jack:receivers:a"), NO_ERROR);
    sender_port sender;
    jack_client_t* keyboard = server_.open_client("keyboard", std::chrono::seconds(10));
    ASSERT_NE(keyboard, nullptr);
    jack_set_process_callback(keyboard, sender_process, &sender);
    jack_port_t* port = jack_port_register(keyboard, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(port, nullptr);
    sender.port.store(port);
    ASSERT_EQ(jack_activate(keyboard), 0);
    ASSERT_EQ(set_outputs(device.hf, "jack:receivers:a\nin=jack:keyboard:out"), NO_ERROR);
    sender.note.store(60);
    ASSERT_TRUE(a_.heard.wait_for({0x90, 60, 80}));

    // Taken from the callback before the port is unregistered, so that later cycles do not ask for
    // the buffer of a port that no longer exists.
    sender.port.store(nullptr);
    ASSERT_EQ(jack_port_unregister(keyboard, port), 0);
    ASSERT_TRUE(wait_for_line("MIDI IN jack:keyboard:out has gone"));
    port = jack_port_register(keyboard, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(port, nullptr);
    sender.port.store(port);
    // Waits until the source is in use again before the next note, which would otherwise be sent
    // to nobody and lost.
    ASSERT_TRUE(wait_for_outputs(device.hf, "use jack:receivers:a\nuse in=jack:keyboard:out\n"));
    sender.note.store(62);
    EXPECT_TRUE(a_.heard.wait_for({0x90, 62, 80}));
    device.close();
    jack_client_close(keyboard);
    EXPECT_EQ(lines_with("jack:keyboard:out"), 1u);
}

TEST_F(JackOutputs, PortThatIsNotThereIsLeftOut) {
    devicehost::host host;
    ASSERT_EQ(host.open("jack:receivers:a,clock=virtual"), NO_ERROR);
    std::string reason;
    // One port that cannot be found makes the whole request fail, and the reason names it.
    EXPECT_EQ(set_outputs(host.handle(), "jack:receivers:a\njack:nobody:here", &reason),
              mpu401::MPU_ERROR_NO_OUTPUT);
    EXPECT_NE(reason.find("jack:nobody:here"), std::string::npos) << reason;
    // The 27 characters are the 21 of the "use" line with its newline and the first 6 of the next
    // line. That next line being an "out" line shows the old set still in use, with nothing added.
    EXPECT_EQ(read_outputs(host.handle()).substr(0, 27), "use jack:receivers:a\nout sy");
    host.close();
}

}  // namespace
