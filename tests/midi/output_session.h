#pragma once
// The real output path for the midi tests: the queue, its output thread and the MPU-401
// driver in virtual-clock mode. The output is opened on a helper thread, so the test's own
// thread is not the keyboard's and its notes take the file's ring like the player's.

#include "midi/decoder.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/output_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace miditest {

struct output_session {
    bool opened = false;
    explicit output_session(const std::string& sinks, bool virtual_clock = true) {
        std::string config = sinks + (virtual_clock ? ",clock=virtual" : "");
        setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
        std::thread([this] {
            opened = OutputOpen() != 0;
            if (opened) OutputStart();
        }).join();
    }
    ~output_session() {
        if (opened) OutputClose();
    }
    output_session(const output_session&) = delete;
    output_session& operator=(const output_session&) = delete;
};

// What a call queues, taken back before any of it plays: the exact entries.
template <class F>
std::vector<QueueEntry> queued_by(F&& call) {
    QueueAbort();
    call();
    return QueueTakeBack();
}

// Loads a track straight into trackTable slot `index` (data starts with the first delta),
// in a block that the table owns as LoadTracks' would be.
inline void load_track(int index, const std::vector<uint8_t>& data) {
    TrackSlot& slot = trackTable[index];
    std::free(slot.buffer);
    auto* block = static_cast<BYTE*>(std::malloc(data.size() + 1));
    std::copy(data.begin(), data.end(), block);
    slot = TrackSlot{block, block, int32_t(data.size()), int32_t(data.size()), 0};
    int32_t first_delta = 0;
    slot.bytesLeft -= ReadVarLen(slot, first_delta);
    slot.ticksToNext = first_delta;
}

}  // namespace miditest
