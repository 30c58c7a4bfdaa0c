// MIDI IN from a JACK port end to end: a JACK server of the test's own (jackd -d dummy) and a
// client of the test's whose output feeds in=jack; what comes through is seen again at MIDI
// OUT. Apart from midi_in_test because ThreadSanitizer cannot follow libjack's own threads.

#include "tests/mpu401/jack_server.h"
#include "tests/mpu401/midi_in_host.h"

#include <jack/midiport.h>

#include <unistd.h>

#include <atomic>

namespace {

using namespace midiintest;

// A JACK client of the test's with the MIDI output "out": each armed cycle writes one
// batch of events at frame 0 and keeps that frame's time.
class midi_feeder {
public:
    bool open(const jacktest::server& server, std::string& why) {
        client_ = server.open_client("feeder", 10s);
        if (!client_) {
            why = "the JACK server " + server.name() + " did not come up";
            return false;
        }
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(
            client_, [](jack_nframes_t frames, void* self) {
                return static_cast<midi_feeder*>(self)->cycle(frames);
            },
            this);
        if (port_ == nullptr || jack_activate(client_) != 0) {
            why = "cannot set up the feeder client";
            return false;
        }
        return true;
    }
    ~midi_feeder() {
        if (client_) jack_client_close(client_);
    }
    // Sets the events before the next arm(); not while armed.
    void load(std::vector<bytes> events) { events_ = std::move(events); }
    void arm() { armed_.store(true, std::memory_order_release); }
    bool sent() const { return sent_us_.load(std::memory_order_acquire) != 0; }
    jack_time_t sent_us() const { return sent_us_.load(std::memory_order_acquire); }

private:
    int cycle(jack_nframes_t frames) {
        void* buffer = jack_port_get_buffer(port_, frames);
        jack_midi_clear_buffer(buffer);
        if (!armed_.exchange(false, std::memory_order_acq_rel)) return 0;
        for (const bytes& event : events_) jack_midi_event_write(buffer, 0, event.data(), event.size());
        sent_us_.store(jack_frames_to_time(client_, jack_last_frame_time(client_)),
                       std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<bytes> events_;
    std::atomic<bool> armed_{false};
    std::atomic<jack_time_t> sent_us_{0};
};

TEST(MidiInJack, EventsFromAJackPortPlayThroughStampedWithTheirFrame) {
    jacktest::server server;
    std::string why;
    const std::string name = "tarnelio-midi-in-" + std::to_string(getpid());
    const std::string log = testing::TempDir() + name + ".log";
    if (!server.start(name, 48000, 256, log, why)) GTEST_SKIP() << why;
    jacktest::scoped_env default_server("JACK_DEFAULT_SERVER", name);
    midi_feeder feeder;
    if (!feeder.open(server, why)) {
        // JACK keeps a registry of at most eight servers a machine.
        if (jacktest::log_says(log, "Too many servers already active"))
            GTEST_SKIP() << "jackd could not start: too many JACK servers already run on this machine";
        FAIL() << why;
    }
    feeder.load({{0x90, 60, 100}, {0xF8}, {0xFE}, {0xB0, 64, 127}});

    const std::string capture = temp_path("jack_thru.mid");
    mpu_device device;
    ASSERT_EQ(device.open("smf:" + capture + ",arrivals,in=jack:feeder:out"), NO_ERROR);
    feeder.arm();
    ASSERT_TRUE(arrivals().wait_for(2));
    const auto came = arrivals().taken();
    device.close();

    ASSERT_EQ(came.size(), 2u);
    EXPECT_EQ(came[0].data, (bytes{0x90, 60, 100}));
    EXPECT_EQ(came[1].data, (bytes{0xB0, 64, 127}));
    // The stamp is the frame's own time on JACK's clock, taken over to CLOCK_MONOTONIC;
    // only the two clocks' readings can part them, by microseconds.
    const int64_t jack_offset_ns = int64_t(jack_get_time()) * 1000 - monotonic_now_ns();
    const int64_t sent_device_ns =
        int64_t(feeder.sent_us()) * 1000 - jack_offset_ns - arrivals().open_instant_ns;
    EXPECT_NEAR(double(came[0].due_ns), double(sent_device_ns), 2e6);
    EXPECT_EQ(came[1].due_ns, came[0].due_ns) << "one frame, one stamp";
    // The capture has them at that stamp (to its microsecond), and the close silenced the
    // note and the pedal that came in.
    const std::vector<heard> heard_back = captured(capture);
    const std::vector<bytes> expected = {
        {0x90, 60, 100}, {0xB0, 64, 127}, {0x80, 60, mpu401::SILENCE_RELEASE_VELOCITY}, {0xB0, 64, 0}};
    ASSERT_EQ(heard_back.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(heard_back[i].data, expected[i]) << i;
    EXPECT_EQ(heard_back[0].time_us, double(came[0].due_ns / 1000));
}

}  // namespace
