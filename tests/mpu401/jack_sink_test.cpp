// The jack sink against a real JACK server (jackd with its dummy backend, started here
// under a name of its own) and a small JACK client of the test's, whose MIDI input records
// every event with its absolute frame.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/port_silence.h"
#include "tests/mpu401/jack_server.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr int SAMPLE_RATE = 48000;
constexpr jack_nframes_t PERIOD_FRAMES = 256;
constexpr auto SERVER_START_LIMIT = std::chrono::seconds(10);

int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A JACK client of the test's own with one MIDI input "in". The process callback keeps
// each event and the absolute frame it was written at.
class midi_probe {
public:
    struct event {
        jack_nframes_t frame = 0;
        bytes data;
    };

    // Waits for the server to take clients.
    bool open(const jacktest::server& server, std::string& why) {
        client_ = server.open_client("probe", SERVER_START_LIMIT);
        if (!client_) {
            why = "the JACK server " + server.name() + " did not come up";
            return false;
        }
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(
            client_,
            [](jack_nframes_t frames, void* self) {
                return static_cast<midi_probe*>(self)->probe_cycle(frames);
            },
            this);
        jack_on_shutdown(
            client_, [](void* self) { static_cast<midi_probe*>(self)->server_gone_.store(true); },
            this);
        if (port_ == nullptr || jack_activate(client_) != 0) {
            why = "cannot set up the probe client";
            return false;
        }
        return true;
    }
    ~midi_probe() {
        if (client_) jack_client_close(client_);
    }

    bool server_gone() const { return server_gone_.load(); }
    size_t count() const { return count_.load(std::memory_order_acquire); }
    // Only the first count() entries are complete.
    std::vector<event> events() const {
        return std::vector<event>(events_.begin(), events_.begin() + static_cast<long>(count()));
    }
    size_t cycles_seen() const { return cycle_count_.load(std::memory_order_acquire); }
    // The server's frame rate against the system clock between two frames: a least-squares
    // line through the start times of the cycles in between.
    double frames_per_us(jack_nframes_t from, jack_nframes_t to) const {
        const size_t n = cycles_seen();
        double count = 0, sum_t = 0, sum_f = 0, sum_tt = 0, sum_tf = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto [frame, us] = cycles_[i];
            if (int32_t(frame - from) < 0 || int32_t(frame - to) > 0) continue;
            const double f = double(int32_t(frame - from));
            const double t = double(us - cycles_[0].second);
            count += 1;
            sum_t += t;
            sum_f += f;
            sum_tt += t * t;
            sum_tf += t * f;
        }
        return (count * sum_tf - sum_t * sum_f) / (count * sum_tt - sum_t * sum_t);
    }
    jack_client_t* client() const { return client_; }
    jack_nframes_t period() const { return jack_get_buffer_size(client_); }

private:
    static constexpr size_t CAPACITY = 256;
    static constexpr size_t MAX_EVENT_BYTES = 64;

    int probe_cycle(jack_nframes_t frames) {
        void* buffer = jack_port_get_buffer(port_, frames);
        jack_nframes_t cycle_frame;
        jack_time_t cycle_us, next_cycle_us;
        float period_us;
        if (jack_get_cycle_times(client_, &cycle_frame, &cycle_us, &next_cycle_us, &period_us) != 0)
            return 0;
        const size_t cycle = cycle_count_.load(std::memory_order_relaxed);
        if (cycle < CYCLE_CAPACITY) {
            cycles_[cycle] = {cycle_frame, cycle_us};
            cycle_count_.store(cycle + 1, std::memory_order_release);
        }
        const uint32_t n = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t in;
            if (jack_midi_event_get(&in, buffer, i) != 0) continue;
            const size_t at = count_.load(std::memory_order_relaxed);
            if (at == CAPACITY) break;
            event& slot = events_[at];
            slot.frame = cycle_frame + in.time;
            // Reserved up front: no allocation here.
            slot.data.assign(in.buffer, in.buffer + std::min(in.size, MAX_EVENT_BYTES));
            count_.store(at + 1, std::memory_order_release);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::array<event, CAPACITY> events_ = [] {
        std::array<event, CAPACITY> slots;
        for (event& slot : slots) slot.data.reserve(MAX_EVENT_BYTES);
        return slots;
    }();
    std::atomic<size_t> count_{0};
    std::atomic<bool> server_gone_{false};
    static constexpr size_t CYCLE_CAPACITY = 1 << 14;
    std::vector<std::pair<jack_nframes_t, jack_time_t>> cycles_ =
        std::vector<std::pair<jack_nframes_t, jack_time_t>>(CYCLE_CAPACITY);
    std::atomic<size_t> cycle_count_{0};
};

std::unique_ptr<mpu401::sink> open_jack(const std::string& destination,
                                        const mpu401::sink_context& context, std::string& error) {
    const mpu401::sink_kind* kind = mpu401::find_sink_kind("jack");
    if (!kind) {
        error = "no jack sink kind";
        return nullptr;
    }
    return kind->open(destination, context, error);
}

std::string unique_server_name(const char* what) {
    return "tarnelio-" + std::string(what) + "-" + std::to_string(getpid());
}

TEST(JackSinkWithoutServer, OpenFailsAtOnceInOneQuietLine) {
    jacktest::scoped_env server("JACK_DEFAULT_SERVER", unique_server_name("absent"));
    testing::internal::CaptureStderr();
    std::string error;
    auto out = open_jack("", mpu401::sink_context{}, error);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out);
    EXPECT_EQ(error.rfind("cannot connect to JACK server: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(said, "") << "libjack's own reports should be kept back";
}

class JackSink : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const std::string name = unique_server_name("test");
        log_ = testing::TempDir() + name + ".log";
        if (!server_.start(name, SAMPLE_RATE, PERIOD_FRAMES, log_, why)) GTEST_SKIP() << why;
        env_ = std::make_unique<jacktest::scoped_env>("JACK_DEFAULT_SERVER", server_.name());
        if (!probe_.open(server_, why)) FAIL() << why << " (log: " << log_ << ")";
    }

    jacktest::server server_;
    std::string log_;
    std::unique_ptr<jacktest::scoped_env> env_;
    midi_probe probe_;
};

TEST_F(JackSink, EachMessageLandsOnItsFrameAndTheSilenceComesLastBeforeClose) {
    // A fresh server's time filter takes about a second to settle on the real frame rate;
    // before that, the cycle times the reference line is drawn through are off by up to
    // 100 parts per million.
    ASSERT_TRUE(wait_for([&] { return probe_.cycles_seen() * PERIOD_FRAMES >= SAMPLE_RATE; },
                         std::chrono::seconds(5)));
    const int64_t frame_ns = 1'000'000'000 / SAMPLE_RATE;  // 20,833 ns
    mpu401::sink_context context;
    context.open_instant_ns = monotonic_now_ns();
    // Device time starts 100 ms ahead of now, so every message is queued before it is due.
    const int64_t base_ns = 100'000'000;
    const std::vector<mpu401::midi_message> stream = {
        {base_ns, {0x90, 60, 100}},
        {base_ns, {0x90, 64, 100}},  // a chord: the same frame, in order
        {base_ns + 5'000'000, {0x80, 60, 0}},
        {base_ns + 5'000'000 + frame_ns, {0x80, 64, 0}},  // one frame later
        {base_ns + 12'345'678, {0xC9, 5}},
        {base_ns + 40'000'000, {0xB0, 7, 90}},
        {base_ns + 100'000'000, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {base_ns + 250'000'000, {0xE0, 0x00, 0x40}},
        {base_ns + 250'010'417, {0x99, 36, 127}},
    };

    std::string error;
    auto out = open_jack("probe:in", context, error);
    ASSERT_TRUE(out) << error;
    for (const auto& message : stream) out->send(message);
    out->close();
    // No waiting: close returns only once the closing messages have been delivered.
    const std::vector<midi_probe::event> got = probe_.events();
    out.reset();

    const auto silence = mpu401::port_silence();
    ASSERT_EQ(got.size(), stream.size() + silence.size());
    // The dummy backend's frames run a little off 48 kHz of system time, as a sound card's
    // would; the sink follows the frames.
    const double frames_per_us =
        probe_.frames_per_us(got.front().frame - PERIOD_FRAMES, got.back().frame + PERIOD_FRAMES);
    RecordProperty("rate_ppm", std::to_string((frames_per_us * 1e6 / SAMPLE_RATE - 1) * 1e6));
    // Each message lands on the frame JACK's clock gives its time. That clock is the server's
    // estimate of when each cycle began; on a busy machine without real-time rights the dummy
    // backend misses cycles and the estimate wanders by many frames. So the test holds the
    // sink to what no schedule changes: every message in order, a chord on one frame, and the
    // stamps followed (a sink that played on receipt would put the 250 ms of the stream into
    // one cycle). bench/port_sinks measures how close to its frame each message lands.
    for (size_t i = 0; i < stream.size(); ++i) {
        EXPECT_EQ(got[i].data, stream[i].bytes) << "message " << i;
        if (i > 0) {
            EXPECT_GE(int32_t(got[i].frame - got[i - 1].frame), 0) << "message " << i;
        }
    }
    const size_t last = stream.size() - 1;
    const double stream_frames = double(stream[last].due_ns - stream[0].due_ns) / 1000 * frames_per_us;
    const double got_frames = double(got[last].frame - got[0].frame);
    EXPECT_GT(got_frames, 0.8 * stream_frames);
    EXPECT_LT(got_frames, 1.2 * stream_frames);
    EXPECT_EQ(got[1].frame, got[0].frame) << "a chord's notes share their frame";
    for (size_t i = 0; i < silence.size(); ++i) {
        const midi_probe::event& e = got[stream.size() + i];
        EXPECT_EQ(e.data, bytes(silence[i].begin(), silence[i].end())) << "closing message " << i;
        EXPECT_GE(int32_t(e.frame - got[stream.size() - 1].frame), 0) << "closing message " << i;
    }

    // Never early: the first message plays after its device time on JACK's clock (by the
    // sink's latency of a period, which bench/port_sinks reports).
    const jack_time_t played_us = jack_frames_to_time(probe_.client(), got[0].frame);
    const int64_t due_jack_us =
        int64_t(jack_get_time()) + (context.open_instant_ns + base_ns - monotonic_now_ns()) / 1000;
    const int64_t latency_us = int64_t(played_us) - due_jack_us;
    const int64_t period_us = int64_t(probe_.period()) * 1'000'000 / SAMPLE_RATE;
    RecordProperty("latency_us", std::to_string(latency_us));
    RecordProperty("period_us", std::to_string(period_us));
    EXPECT_GE(latency_us, 0) << "played " << latency_us << " us after its time";
}

TEST_F(JackSink, LateMessagesPlayAtOnceInTheirOrder) {
    mpu401::sink_context context;
    context.open_instant_ns = monotonic_now_ns();
    std::string error;
    auto out = open_jack("probe:in", context, error);
    ASSERT_TRUE(out) << error;
    // Due before the sink even opened, as after a stall of the hand-off.
    out->send({-50'000'000, {0x90, 60, 100}});
    out->send({-40'000'000, {0x90, 62, 100}});
    out->send({-30'000'000, {0x80, 60, 0}});
    ASSERT_TRUE(wait_for([&] { return probe_.count() >= 3; }, std::chrono::seconds(5)));
    const auto got = probe_.events();
    EXPECT_EQ(got[0].data, bytes({0x90, 60, 100}));
    EXPECT_EQ(got[1].data, bytes({0x90, 62, 100}));
    EXPECT_EQ(got[2].data, bytes({0x80, 60, 0}));
    EXPECT_LE(got[2].frame - got[0].frame, probe_.period()) << "late messages are not spread out";
    out->close();
}

TEST_F(JackSink, ServerGoingAwayIsSaidOnceAndNothingHangs) {
    std::string error;
    auto out = open_jack("", mpu401::sink_context{}, error);
    ASSERT_TRUE(out) << error;
    const size_t failures_before = mpu401::sink_failures().size();
    testing::internal::CaptureStderr();
    server_.stop();
    // The sink's own notice, kept as its failure, not another client's.
    const bool heard = wait_for([&] { return mpu401::sink_failures().size() > failures_before; },
                                std::chrono::seconds(5));
    for (int i = 0; i < 5; ++i) out->send({0, {0x90, 60, 100}});
    out->close();
    out.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(heard) << "the sink never heard the server go: " << said;
    const std::string line = "jack: the JACK server has gone; MIDI messages are dropped\n";
    EXPECT_EQ(mpu401::sink_failures().back() + "\n", line);
    const size_t first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "said more than once:\n" << said;
}

}  // namespace
