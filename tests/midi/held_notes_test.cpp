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

}  // namespace
