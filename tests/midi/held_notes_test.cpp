// What the player's bookkeeping leaves sounding, read from the entries the real queue would
// send (recorded instead of played): the sweep at the end of a run lifts exactly the pedals
// that the sent controllers put down.

#include "midi/held_notes.h"
#include "midi/midi_bytes.h"
#include "mpu/output_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct controller_row {
    const char* name;
    int controller;
    int value;
    bool pedal_lifted;
};

TEST(HeldNotes, SweepLiftsThePedalsTheSentControllersPutDown) {
    const controller_row rows[] = {
        {"sustain down", 64, 127, true},
        {"sustain up", 64, 0, false},
        // A status byte where a data byte belongs is sent as its low seven bits.
        {"status byte as the controller number", 0xC0, 127, true},
        {"status byte as the value, sent as 0", 64, 0x80, false},
        {"status byte as the value, sent as 64", 64, 0xC0, true},
        {"another controller", 7, 127, false},
    };
    constexpr int channel = 3;
    for (const controller_row& row : rows) {
        std::vector<QueueEntry> sent;
        midi::held_notes held;
        mpu::record_queue(&sent);
        QueueMessage2(0, channel, midi::MIDI_CONTROL_CHANGE, row.controller, row.value);
        midi::controller_queued(held, channel, row.controller, row.value);
        const size_t before_sweep = sent.size();
        midi::silence_held_notes(held);
        mpu::record_queue(nullptr);

        std::vector<std::string> sweep;
        for (size_t i = before_sweep; i < sent.size(); ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "%02x %02x %02x", sent[i].bytes[1], sent[i].bytes[2],
                          sent[i].bytes[3]);
            sweep.push_back(text);
        }
        const std::vector<std::string> lifted = {"b3 40 00"};
        EXPECT_EQ(sweep, row.pedal_lifted ? lifted : std::vector<std::string>{}) << row.name;
    }
}

std::vector<std::string> texts_of(const std::vector<QueueEntry>& entries) {
    std::vector<std::string> out;
    for (const QueueEntry& e : entries) {
        char text[16];
        std::snprintf(text, sizeof text, "%02x %02x %02x", e.bytes[1], e.bytes[2], e.bytes[3]);
        out.push_back(text);
    }
    return out;
}

// A stop silences what the file left on; Continue sounds those notes again at their own
// velocities and no others, so the file's later note-off for each ends a note that sounds.
TEST(HeldNotes, ContinueSoundsAgainWhatTheStopSilenced) {
    midi::held_notes held;
    midi::note_queued(held, 0, 60, 100);
    midi::note_queued(held, 2, 36, 80);
    midi::note_queued(held, 0, 62, 90);
    midi::note_queued(held, 0, 62, 0);  // ended by the file before the stop
    std::vector<QueueEntry> sent;
    mpu::record_queue(&sent);
    midi::silence_held_notes(held);
    EXPECT_EQ(texts_of(sent), (std::vector<std::string>{"90 3c 00", "92 24 00"}));
    sent.clear();
    midi::restore_notes(held);
    EXPECT_EQ(texts_of(sent), (std::vector<std::string>{"90 3c 64", "92 24 50"}));
    sent.clear();
    midi::restore_notes(held);
    EXPECT_TRUE(sent.empty()) << "sounded again once";
    midi::silence_held_notes(held);
    mpu::record_queue(nullptr);
    EXPECT_EQ(texts_of(sent), (std::vector<std::string>{"90 3c 00", "92 24 00"})) << "they sound again";
}

}  // namespace
