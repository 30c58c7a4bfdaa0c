#include "midi/seek.h"

#include "midi/chase.h"
#include "midi/decoder.h"
#include "midi/held_notes.h"
#include "midi/merge.h"
#include "midi/midi_bytes.h"
#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/output_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace midi {

namespace {

constexpr int MPU_CLOCK_TO_HOST_OFF = 0x94;
constexpr int MPU_CLOCK_TO_HOST_ON = 0x95;
constexpr int MPU_CLOCK_TO_HOST_RATE = 0xE7;
// A mark every 24th of a quarter note, fine enough for a display that follows the music ten
// times a second at any tempo above 25 a minute; the rate counts quarters of a device tick.
constexpr int MARKS_PER_QUARTER = 24;
constexpr int RATE_UNITS_PER_TICK = 4;
// The channel state is kept every so many events: a seek decodes at most these again.
constexpr uint32_t CHECKPOINT_EVENTS = 16384;

constexpr int META_SET_TEMPO = 0x51;
constexpr int META_TIME_SIGNATURE = 0x58;
constexpr int32_t TEMPO_DATA_BYTES = 3;
constexpr int32_t TIME_SIGNATURE_DATA_BYTES = 3;

// The merge as it stood at a tick, with the channel state it had reached.
struct checkpoint {
    TrackSlot table[MAX_TRACKS];
    BYTE running[MAX_TRACKS];
    BYTE channel[MAX_TRACKS];
    song_clock clock;
    uint32_t tick = 0;
    chase_state chase;
};

// A system-exclusive event in a track buffer. Playing an F0 message writes 0xF0 over the
// last byte of its length (decoder.cpp); a later scan reads the length again, so the byte is
// kept to be put back.
struct sysex_ref {
    BYTE* data;
    int32_t length;
    BYTE status;
    BYTE length_byte;
};

// What the player thread keeps of the song the last Play scanned.
struct scanned_song {
    division_plan plan;
    int tracks = 0;
    std::shared_ptr<const song_map> map;
    std::vector<checkpoint> checkpoints;
    std::vector<sysex_ref> sysex;
    channel_use use[MIDI_CHANNELS];
};
scanned_song song;

std::mutex mapLock;
std::shared_ptr<const song_map> currentMap;  // under mapLock

// A seek, and whether a run is under way that a seek must stop.
std::mutex seekLock;
bool seekPending = false;
uint32_t pendingTick = 0;
bool runInProgress = false;

std::atomic<bool> positionClockWanted{false};
std::atomic<bool> runPlaying{false};
std::atomic<bool> runClocked{false};
std::atomic<uint32_t> runStartTick{0};
std::atomic<uint32_t> runStartMarks{0};
// From a stop or a seek in a run until the run ends: the position shown.
std::atomic<bool> positionHeld{false};
std::atomic<uint32_t> heldTick{0};
std::atomic<uint32_t> placeTick{0};

// The notes a run's start passed over, by channel and key: how many of each (player thread
// only).
uint8_t passedNotes[MIDI_CHANNELS][MIDI_NOTES] = {};

struct scan_context {
    chase_state* chase;
    uint64_t tick;
    song_map* map;        // the scan at Play only
    scanned_song* whole;  // the scan at Play only
};

void on_channel_message(void* context, BYTE status, BYTE data1, BYTE data2) {
    auto& scan = *static_cast<scan_context*>(context);
    chase_message(*scan.chase, status, data1, data2);
    if (scan.whole) note_use(scan.whole->use, status, data1);
}

void on_sysex(void* context, BYTE status, BYTE* data, int32_t length) {
    auto& scan = *static_cast<scan_context*>(context);
    ++scan.chase->sysex_count;
    if (scan.whole) scan.whole->sysex.push_back({data, length, status, data[-1]});
}

uint32_t saturated(uint64_t tick) {
    return tick > UINT32_MAX ? UINT32_MAX : uint32_t(tick);
}

void on_meta(void* context, BYTE type, const BYTE* data, int32_t length) {
    auto& scan = *static_cast<scan_context*>(context);
    if (!scan.map) return;
    if (type == META_SET_TEMPO && length >= TEMPO_DATA_BYTES) {
        const uint32_t tempo_us = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
        add_tempo(*scan.map, saturated(scan.tick), tempo_us);
    } else if (type == META_TIME_SIGNATURE && length >= TIME_SIGNATURE_DATA_BYTES) {
        add_metre(*scan.map, saturated(scan.tick), data[0], data[1], data[2]);
    }
}

constexpr scan_events EVENTS_OF = {nullptr, on_channel_message, on_sysex, on_meta};

scan_events events_for(scan_context& context) {
    scan_events events = EVENTS_OF;
    events.context = &context;
    return events;
}

checkpoint checkpoint_of(const TrackSlot* table, const decode_pass& pass, uint64_t tick,
                         const chase_state& chase) {
    checkpoint point;
    std::memcpy(point.table, table, sizeof point.table);
    std::memcpy(point.running, pass.running_status, sizeof point.running);
    std::memcpy(point.channel, pass.channel_status, sizeof point.channel);
    point.clock = *pass.clock;
    point.tick = saturated(tick);
    point.chase = chase;
    return point;
}

// The tick of the next event the merge would decode.
uint64_t next_event_tick(const TrackSlot* table, int n, uint64_t tick) {
    uint64_t next = UINT64_MAX;
    for (int i = 0; i < n; ++i)
        if (table[i].bytesLeft > 0 && table[i].ticksToNext >= 0)
            next = std::min(next, tick + uint64_t(table[i].ticksToNext));
    return next;
}

void publish_map(std::shared_ptr<const song_map> map) {
    std::lock_guard<std::mutex> lock(mapLock);
    currentMap = std::move(map);
}

// Under seekLock: where the position rests once a run ends or is stopped.
uint32_t resting_tick(uint32_t reached) {
    return seekPending ? pendingTick : reached;
}

}  // namespace

int64_t scan_song(const division_plan& plan, int tracks) {
    song = scanned_song{};
    song.plan = plan;
    song.tracks = tracks;
    auto map = std::make_shared<song_map>(start_song_map(midiHeader.division, plan.device_timebase));

    TrackSlot table[MAX_TRACKS];
    std::memcpy(table, trackTable, sizeof table);
    decode_pass& live = live_pass();
    BYTE running[MAX_TRACKS], channel[MAX_TRACKS];
    std::memcpy(running, live.running_status, sizeof running);
    std::memcpy(channel, live.channel_status, sizeof channel);
    song_clock clock = songClock;
    chase_state chase;
    scan_context context{&chase, 0, map.get(), &song};
    const scan_events events = events_for(context);
    decode_pass scan{running, channel, &clock, false, &events};

    song.checkpoints.push_back(checkpoint_of(table, scan, 0, chase));
    uint32_t since_checkpoint = 0;
    merge_tracks(
        table, tracks,
        [&](TrackSlot& slot, int32_t timing, int track) {
            context.tick += uint64_t(timing > 0 ? timing : 0);
            decode_event(scan, slot, timing, track);
            ++since_checkpoint;
        },
        [] { return playerActive.load(std::memory_order_relaxed) != 0; },
        [&] {
            if (since_checkpoint >= CHECKPOINT_EVENTS) {
                song.checkpoints.push_back(checkpoint_of(table, scan, context.tick, chase));
                since_checkpoint = 0;
            }
            return true;
        });
    if (playerActive.load() == 0) {
        song = scanned_song{};
        return -1;
    }
    map->length_ticks = saturated(context.tick);
    for (int c = 0; c < MIDI_CHANNELS; ++c) song.use[c].parameters = chase.channels[c].parameters;
    song.map = map;
    publish_map(map);
    return file_time_us(clock);
}

bool begin_continue_run(uint32_t& tick) {
    std::lock_guard<std::mutex> lock(seekLock);
    runInProgress = true;
    if (!seekPending || !song.map) return false;
    tick = pendingTick;
    seekPending = false;
    return true;
}

bool passed_note_ends(int channel, int note, bool strikes) {
    uint8_t& passed = passedNotes[channel & 0x0F][note & 0x7F];
    if (strikes || passed == 0) return false;
    --passed;
    return true;
}

void begin_play_run() {
    std::memset(passedNotes, 0, sizeof passedNotes);
    std::lock_guard<std::mutex> lock(seekLock);
    runInProgress = true;
    seekPending = false;
}

void start_run_at(uint32_t tick) {
    const song_map& map = *song.map;
    tick = std::min(tick, map.length_ticks);
    for (const sysex_ref& sysex : song.sysex)
        if (sysex.status == SYSEX_EVENT) sysex.data[-1] = sysex.length_byte;

    // The last point strictly before tick: at a point's own tick some of its events may
    // have been decoded, and the notes among them must play.
    auto after = std::lower_bound(song.checkpoints.begin(), song.checkpoints.end(), tick,
                                  [](const checkpoint& point, uint32_t t) { return point.tick < t; });
    const checkpoint& from = after == song.checkpoints.begin() ? song.checkpoints.front() : *(after - 1);
    decode_pass& live = live_pass();
    std::memcpy(trackTable, from.table, sizeof from.table);
    std::memcpy(live.running_status, from.running, sizeof from.running);
    std::memcpy(live.channel_status, from.channel, sizeof from.channel);
    songClock = from.clock;
    chase_state chase = from.chase;
    scan_context context{&chase, from.tick, nullptr, nullptr};
    const scan_events events = events_for(context);
    decode_pass scan{live.running_status, live.channel_status, &songClock, false, &events};
    merge_tracks(
        trackTable, song.tracks,
        [&](TrackSlot& slot, int32_t timing, int track) {
            context.tick += uint64_t(timing > 0 ? timing : 0);
            decode_event(scan, slot, timing, track);
        },
        [] { return true; },
        [&] { return next_event_tick(trackTable, song.tracks, context.tick) < tick; });

    // The merge and the clock go on from tick itself: the device's time starts there.
    const uint32_t gap = uint32_t(tick - std::min<uint64_t>(context.tick, tick));
    for (int i = 0; i < song.tracks; ++i)
        if (trackTable[i].ticksToNext > 0) trackTable[i].ticksToNext -= int32_t(gap);
    advance_file(songClock, gap);
    songClock.device_as = songClock.file_as;
    songClock.device_rem = 0;
    songClock.device_tempo_bpm =
        songClock.smpte ? DEFAULT_TEMPO_BPM : device_tempo_bpm(songClock.file_tempo_us);
    heldNotes = held_notes{};
    std::memcpy(passedNotes, chase.sounding, sizeof passedNotes);

    queue_song_start(song.plan, songClock.device_tempo_bpm);
    const metre_point& metre = metre_at(map, tick);
    QueueCommandData(MPU_CLOCKS_PER_BEAT, metre.clocks_per_click, 0);
    other_queued(heldNotes);
    QueueCommandData(MPU_BEATS_PER_MEASURE, metre.numerator, 0);
    other_queued(heldNotes);
    const uint16_t filters = filterFlags.load();
    if (!(filters & FILTER_SYSEX)) {
        for (uint32_t i = 0; i < chase.sysex_count && i < song.sysex.size(); ++i) {
            const sysex_ref& sysex = song.sysex[i];
            if (sysex.status == SYSEX_EVENT) {
                sysex.data[-1] = SYSEX_EVENT;
                QueueSysEx(0, sysex.data - 1, uint32_t(sysex.length) + 1);
            } else {
                QueueSysEx(0, sysex.data, uint32_t(sysex.length));
            }
            other_queued(heldNotes);
        }
    }
    queue_chase_state(chase, song.use, filters);
}

void queue_position_clock_on(uint32_t tick) {
    runStartTick.store(tick);
    positionHeld.store(false);
    runClocked.store(false);
    runPlaying.store(true);
    if (!positionClockWanted.load() || song.plan.device_timebase == 0) return;
    QueueCommandData(MPU_CLOCK_TO_HOST_RATE,
                     song.plan.device_timebase * RATE_UNITS_PER_TICK / MARKS_PER_QUARTER, 0);
    other_queued(heldNotes);
    runStartMarks.store(OutputClockMarks());
    QueueCommand(MPU_CLOCK_TO_HOST_ON, 0);
    other_queued(heldNotes);
    runClocked.store(true);
}

uint32_t queue_position_clock_off() {
    if (!runClocked.load()) return 0;
    QueueCommand(MPU_CLOCK_TO_HOST_OFF, 0);
    other_queued(heldNotes);
    return 1;
}

void hold_position_at_stop() {
    const uint32_t reached = PositionTick();
    std::lock_guard<std::mutex> lock(seekLock);
    heldTick.store(resting_tick(reached));
    positionHeld.store(true);
}

void end_positioned_run() {
    uint32_t reached = PositionTick();
    if (songFinished.load() != 0 && song.map) reached = song.map->length_ticks;
    std::lock_guard<std::mutex> lock(seekLock);
    placeTick.store(resting_tick(reached));
    runPlaying.store(false);
    runClocked.store(false);
    positionHeld.store(false);
    runInProgress = false;
}

void reset_seek_for_test() {
    song = scanned_song{};
    std::memset(passedNotes, 0, sizeof passedNotes);
    publish_map(nullptr);
    std::lock_guard<std::mutex> lock(seekLock);
    seekPending = false;
    pendingTick = 0;
    runInProgress = false;
    positionClockWanted.store(false);
    runPlaying.store(false);
    runClocked.store(false);
    positionHeld.store(false);
    placeTick.store(0);
}

}  // namespace midi

using namespace midi;

bool SeekPlayer(uint32_t tick) {
    const std::shared_ptr<const song_map> map = SongMap();
    if (!map) return false;
    tick = std::min(tick, map->length_ticks);
    {
        std::lock_guard<std::mutex> lock(seekLock);
        seekPending = true;
        pendingTick = tick;
        placeTick.store(tick);
        songFinished.store(0);
        if (!runInProgress) return false;
        heldTick.store(tick);
        positionHeld.store(true);
        StopPlayer();
    }
    wait_for_merge_end();
    return true;
}

uint32_t PositionTick() {
    if (positionHeld.load()) return heldTick.load();
    if (!runPlaying.load()) return placeTick.load();
    if (!runClocked.load()) return runStartTick.load();
    const std::shared_ptr<const song_map> map = SongMap();
    if (!map) return runStartTick.load();
    const uint32_t marks = OutputClockMarks() - runStartMarks.load();
    const double device_ticks = double(marks) * map->device_timebase / MARKS_PER_QUARTER;
    return tick_after_device_ticks(*map, runStartTick.load(), device_ticks);
}

std::shared_ptr<const song_map> SongMap() {
    std::lock_guard<std::mutex> lock(mapLock);
    return currentMap;
}

void SetPositionClock(bool on) {
    positionClockWanted.store(on);
}

void ForgetSongPosition() {
    publish_map(nullptr);
    std::lock_guard<std::mutex> lock(seekLock);
    seekPending = false;
    placeTick.store(0);
}
