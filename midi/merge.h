#pragma once
// The merge of the tracks in time order, over any table and decoding step: the live merge,
// the scan at Play and a seek's chase share it.

#include "midi/reader.h"

#include <climits>
#include <cstdint>

namespace midi {

// Decodes events until every track has ended or active() is false. Before each step of the
// merge, where every track's ticksToNext counts from the same tick (the events at that tick
// not decoded yet having 0), round() is asked whether to go on. Returns the tracks ended.
template <class Decode, class Active, class Round>
int merge_tracks(TrackSlot* table, int n, Decode&& decode, Active&& active, Round&& round) {
    int ended = 0;
    for (int i = 0; i < n; ++i)
        if (table[i].ticksToNext == -1) ++ended;
    int i = 0, best = -1;
    int32_t bestTicks = INT32_MAX;
    for (;;) {
        if (ended >= n || !active()) break;
        if (i == 0 && !round()) break;
        TrackSlot& slot = table[i];
        while (slot.ticksToNext == 0 && slot.bytesLeft > 0 && active()) {
            decode(slot, 0, i);
            if (slot.bytesLeft > 0) slot.bytesLeft -= ReadVarLen(slot, slot.ticksToNext);
        }
        if (!active()) break;
        if (slot.bytesLeft <= 0) {
            if (slot.ticksToNext != -1) {
                slot.ticksToNext = -1;
                ++ended;
            }
        } else if (slot.ticksToNext < bestTicks) {
            best = i;
            bestTicks = slot.ticksToNext;
        }
        if (++i < n) continue;

        if (best < 0) break;
        TrackSlot& chosen = table[best];
        decode(chosen, bestTicks, best);
        for (int j = 0; j < n; ++j)
            if (table[j].ticksToNext > 0) table[j].ticksToNext -= bestTicks;
        if (chosen.bytesLeft > 0) chosen.bytesLeft -= ReadVarLen(chosen, chosen.ticksToNext);
        i = 0;
        best = -1;
        bestTicks = INT32_MAX;
    }
    return ended;
}

template <class Decode, class Active>
int merge_tracks(TrackSlot* table, int n, Decode&& decode, Active&& active) {
    return merge_tracks(table, n, decode, active, [] { return true; });
}

}  // namespace midi
