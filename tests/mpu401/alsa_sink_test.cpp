// The alsa sink. Where the machine has no sequencer (/dev/snd/seq), only the open failure
// can be shown; where it has one, a sequencer client of the test's own subscribes and
// checks what arrives.

#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/port_silence.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

using bytes = std::vector<uint8_t>;

constexpr const char* SEQUENCER_DEVICE = "/dev/snd/seq";

// Both read and write access are asked for, as a sequencer client opens the device both ways to
// send. The answer splits the tests: the AlsaSinkWithoutSequencer ones skip when it is true, the
// AlsaSink ones when it is false, so a single machine runs just one half.
bool have_sequencer() {
    return access(SEQUENCER_DEVICE, R_OK | W_OK) == 0;
}

// Throws instead of returning null, so a build without the sink fails the calling test with a
// message where a dereference would crash it.
const mpu401::sink_kind& alsa_kind() {
    const mpu401::sink_kind* kind = mpu401::find_sink_kind("alsa");
    if (!kind) throw std::runtime_error("no alsa sink kind");
    return *kind;
}

TEST(AlsaSinkWithoutSequencer, OpenFailsInOneQuietLine) {
    if (have_sequencer())
        GTEST_SKIP() << "this machine has " << SEQUENCER_DEVICE
                     << "; the failure needs one without";
    // An empty destination, a client:port address and a name must all fail alike, because without
    // a sequencer there is nothing to look any of them up in.
    for (const char* destination : {"", "128:0", "FLUID Synth"}) {
        testing::internal::CaptureStderr();
        std::string error;
        auto out = alsa_kind().open(destination, mpu401::sink_context{}, error);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(out) << destination;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(error.rfind("cannot open ALSA sequencer: ", 0), 0u) << error;
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(said, "") << "ALSA's own report should be kept back";
    }
}

TEST(AlsaSinkWithoutSequencer, HelpListingSaysThereIsNoSequencer) {
    if (have_sequencer()) GTEST_SKIP() << "this machine has " << SEQUENCER_DEVICE;
    ASSERT_NE(alsa_kind().list, nullptr);
    std::ostringstream listing;
    alsa_kind().list(listing);
    EXPECT_NE(listing.str().find("ALSA destinations: none; cannot open ALSA sequencer: "),
              std::string::npos)
        << listing.str();
}

// A sequencer client with one input port, turning what arrives back into MIDI bytes.
class seq_receiver {
public:
    // Non-blocking mode is what lets receive() see -EAGAIN and wait with a time limit. On failure,
    // whatever was already opened stays in the members for the destructor to free.
    bool open(std::string& why) {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
            why = "cannot open the sequencer for the receiver";
            return false;
        }
        snd_seq_set_client_name(seq_, "tarnelio-test");
        // WRITE lets other clients send to the port and SUBS_WRITE lets them subscribe it to their
        // output; a sink needs these to connect here.
        port_ = snd_seq_create_simple_port(
            seq_, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port_ < 0 || snd_midi_event_new(1 << 16, &decoder_) < 0) {
            why = "cannot set up the receiver's port";
            return false;
        }
        // Turns running status off in the decoder. Otherwise the second of two messages with the
        // same status byte would come back without it, and the byte comparison would fail.
        snd_midi_event_no_status(decoder_, 1);
        return true;
    }
    ~seq_receiver() {
        if (decoder_) snd_midi_event_free(decoder_);
        if (seq_) snd_seq_close(seq_);
    }
    std::string address() const {
        return std::to_string(snd_seq_client_id(seq_)) + ":" + std::to_string(port_);
    }

    // Reads until count bytes have come or nothing more comes for a second.
    bytes receive(size_t count) {
        bytes got;
        std::vector<pollfd> fds(snd_seq_poll_descriptors_count(seq_, POLLIN));
        snd_seq_poll_descriptors(seq_, fds.data(), fds.size(), POLLIN);
        while (got.size() < count) {
            snd_seq_event_t* event = nullptr;
            const int result = snd_seq_event_input(seq_, &event);
            // The input queue is empty. The one-second limit starts afresh at each wait, so a slow
            // but steady stream is still read to its end.
            if (result == -EAGAIN) {
                if (poll(fds.data(), fds.size(), 1000) <= 0) break;
                continue;
            }
            if (result < 0 || event == nullptr) break;
            // Subscription notices carry no MIDI. They are passed over before sources_ is filled,
            // so its first entry is the sender of a real message.
            if (event->type == SND_SEQ_EVENT_PORT_SUBSCRIBED ||
                event->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED)
                continue;
            sources_.push_back(event->source.client);
            unsigned char buffer[1 << 16];
            const long length = snd_midi_event_decode(decoder_, buffer, sizeof buffer, event);
            // An event with no MIDI form decodes to a negative length and adds nothing.
            if (length > 0) got.insert(got.end(), buffer, buffer + length);
        }
        return got;
    }
    const std::vector<int>& sources() const { return sources_; }
    snd_seq_t* seq() const { return seq_; }

private:
    snd_seq_t* seq_ = nullptr;
    snd_midi_event_t* decoder_ = nullptr;
    int port_ = -1;
    std::vector<int> sources_;
};

TEST(AlsaSink, SubscriberGetsTheMessagesThenTheClosingSilence) {
    if (!have_sequencer())
        GTEST_SKIP() << "no ALSA sequencer here (" << SEQUENCER_DEVICE << " is missing)";
    seq_receiver receiver;
    std::string why;
    ASSERT_TRUE(receiver.open(why)) << why;

    std::string error;
    auto out = alsa_kind().open(receiver.address(), mpu401::sink_context{}, error);
    ASSERT_TRUE(out) << error;
    mpu401::midi_message long_sysex{30, {0xF0, 0x43, 0x00}};
    // Each filler byte is its own index modulo 0x80: index 127 gives 0x7F and index 128 gives
    // 0x00. None can be taken for a status byte, and a lost or swapped piece shows up as a break
    // in the count. With the final 0xF7 the message is 701 bytes long.
    while (long_sysex.bytes.size() < 700)
        long_sysex.bytes.push_back(long_sysex.bytes.size() % 0x80);
    long_sysex.bytes.push_back(0xF7);
    const std::vector<mpu401::midi_message> stream = {
        {0, {0x90, 60, 100}},
        {10, {0xC9, 5}},
        {20, {0xE0, 0x00, 0x40}},
        long_sysex,  // longer than one encoder event: goes out in pieces
        {40, {0xB0, 64, 127}},
        {50, {0x80, 60, 0}},
    };
    // One flat run of bytes, without message boundaries, so a sysex that arrives in several events
    // still compares equal.
    bytes expected;
    for (const auto& message : stream) {
        out->send(message);
        expected.insert(expected.end(), message.bytes.begin(), message.bytes.end());
    }
    // Closing comes before any reading, so the silence messages are already sent when receive()
    // starts and must follow the stream directly.
    out->close();
    for (const auto& message : mpu401::port_silence())
        expected.insert(expected.end(), message.begin(), message.end());

    EXPECT_EQ(receiver.receive(expected.size()), expected);
    ASSERT_FALSE(receiver.sources().empty());
    snd_seq_client_info_t* info;
    // Allocated on the stack, so it needs no free and must not outlive this function.
    snd_seq_client_info_alloca(&info);
    ASSERT_EQ(snd_seq_get_any_client_info(receiver.seq(), receiver.sources().front(), info), 0);
    EXPECT_STREQ(snd_seq_client_info_get_name(info), "Tarnelio");
    // The sink is destroyed only after the name lookup, which needs the sending client to exist
    // still.
    out.reset();
}

TEST(AlsaSink, UnknownDestinationIsRefused) {
    if (!have_sequencer())
        GTEST_SKIP() << "no ALSA sequencer here (" << SEQUENCER_DEVICE << " is missing)";
    std::string error;
    auto out = alsa_kind().open("no such synth anywhere", mpu401::sink_context{}, error);
    EXPECT_FALSE(out);
    EXPECT_EQ(error.rfind("no ALSA sequencer destination no such synth anywhere: ", 0), 0u)
        << error;
}

}  // namespace
