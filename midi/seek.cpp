#include "midi/seek.h"

#include "midi/chase.h"
#include "midi/decoder.h"
#include "midi/held_notes.h"
#include "midi/loop.h"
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

constexpr int META_MARKER = 0x06;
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
    // The F0 messages by their place in the buffers, for putting back their length bytes.
    std::vector<sysex_ref> sysex_by_place;
    channel_use use[MIDI_CHANNELS];
    loop_marker_scan markers;
};
scanned_song song;

// The state at the loop's start, worked out once for all its passes.
checkpoint loopStart;
bool loopStartReady = false;

// Where the passes of a run begin in the device's time: the run's own start, then A at
// each return from B, as device ticks from the run's start (the song map's reckoning).
struct pass_start {
    double device_ticks;
    uint32_t tick;
};
constexpr size_t PASS_STARTS_KEPT = 32;
constexpr double MIN_PASS_DEVICE_TICKS = 4;
std::mutex passLock;
std::vector<pass_start> passStarts;       // under passLock
std::vector<pass_start> passesAfterStop;  // queued after the stop's place: a Continue keeps them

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

uint32_t saturated(uint64_t tick) {
    return tick > UINT32_MAX ? UINT32_MAX : uint32_t(tick);
}

void on_channel_message(void* context, BYTE status, BYTE data1, BYTE data2) {
    auto& scan = *static_cast<scan_context*>(context);
    chase_message(*scan.chase, status, data1, data2);
    if (!scan.whole) return;
    note_use(scan.whole->use, status, data1);
    scan_loop_controller(scan.whole->markers, saturated(scan.tick), status, data1);
}

void on_sysex(void* context, BYTE status, BYTE* data, int32_t length) {
    auto& scan = *static_cast<scan_context*>(context);
    ++scan.chase->sysex_count;
    if (scan.whole) scan.whole->sysex.push_back({data, length, status, data[-1]});
}

void on_meta(void* context, BYTE type, const BYTE* data, int32_t length) {
    auto& scan = *static_cast<scan_context*>(context);
    if (!scan.map) return;
    if (type == META_SET_TEMPO && length >= TEMPO_DATA_BYTES) {
        const uint32_t tempo_us = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
        add_tempo(*scan.map, saturated(scan.tick), tempo_us);
    } else if (type == META_TIME_SIGNATURE && length >= TIME_SIGNATURE_DATA_BYTES) {
        add_metre(*scan.map, saturated(scan.tick), data[0], data[1], data[2]);
    } else if (type == META_MARKER && scan.whole) {
        scan_loop_marker(scan.whole->markers, saturated(scan.tick), data, length);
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
    loopStartReady = false;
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
    for (const sysex_ref& sysex : song.sysex)
        if (sysex.status == SYSEX_EVENT) song.sysex_by_place.push_back(sysex);
    std::sort(song.sysex_by_place.begin(), song.sysex_by_place.end(),
              [](const sysex_ref& a, const sysex_ref& b) { return a.data < b.data; });
    song_scanned(markers_of(song.markers, map->length_ticks), map->length_ticks);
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

namespace {

// Every system-exclusive length byte as the file has it, for a scan to read the lengths.
void put_back_length_bytes() {
    for (const sysex_ref& sysex : song.sysex)
        if (sysex.status == SYSEX_EVENT) sysex.data[-1] = sysex.length_byte;
}

// The merge, the decoder's statuses and the clock as they stand at tick (within the song),
// with the channel state there, worked out from the last point before it; the live merge is
// left as it is. The length bytes must be the file's.
checkpoint state_at(uint32_t tick) {
    tick = std::min(tick, song.map->length_ticks);
    // The last point strictly before tick: at a point's own tick some of its events may
    // have been decoded, and the notes among them must play.
    auto after = std::lower_bound(song.checkpoints.begin(), song.checkpoints.end(), tick,
                                  [](const checkpoint& point, uint32_t t) { return point.tick < t; });
    checkpoint state = after == song.checkpoints.begin() ? song.checkpoints.front() : *(after - 1);
    scan_context context{&state.chase, state.tick, nullptr, nullptr};
    const scan_events events = events_for(context);
    decode_pass scan{state.running, state.channel, &state.clock, false, &events};
    // The merge decodes the next tick's first event right after the events of the tick it is
    // at, unasked: it is stopped in between, where every event before tick is decoded and
    // none at or after it (the first note at tick would be taken by the scan, not played).
    merge_tracks(
        state.table, song.tracks,
        [&](TrackSlot& slot, int32_t timing, int track) {
            context.tick += uint64_t(timing > 0 ? timing : 0);
            decode_event(scan, slot, timing, track);
        },
        [&] { return next_event_tick(state.table, song.tracks, context.tick) < tick; });

    // The merge and the clock go on from tick itself: the device's time starts there.
    const uint32_t gap = uint32_t(tick - std::min<uint64_t>(context.tick, tick));
    for (int i = 0; i < song.tracks; ++i)
        if (state.table[i].ticksToNext > 0) state.table[i].ticksToNext -= int32_t(gap);
    advance_file(state.clock, gap);
    state.clock.device_as = state.clock.file_as;
    state.clock.device_rem = 0;
    state.clock.device_tempo_bpm =
        state.clock.smpte ? DEFAULT_TEMPO_BPM : device_tempo_bpm(state.clock.file_tempo_us);
    state.tick = tick;
    return state;
}

// The live merge goes on from the state's place; the notes sounding there are not struck.
void enter(const checkpoint& state) {
    decode_pass& live = live_pass();
    std::memcpy(trackTable, state.table, sizeof state.table);
    std::memcpy(live.running_status, state.running, sizeof state.running);
    std::memcpy(live.channel_status, state.channel, sizeof state.channel);
    songClock = state.clock;
    std::memcpy(passedNotes, state.chase.sounding, sizeof passedNotes);
}

// The start of a run at the state's place, all with ticks 0 but the first entry's.
void queue_state_of(const checkpoint& state, uint32_t first_ticks) {
    queue_song_start(song.plan, state.clock.device_tempo_bpm, first_ticks);
    const metre_point& metre = metre_at(*song.map, state.tick);
    QueueCommandData(MPU_CLOCKS_PER_BEAT, metre.clocks_per_click, 0);
    other_queued(heldNotes);
    QueueCommandData(MPU_BEATS_PER_MEASURE, metre.numerator, 0);
    other_queued(heldNotes);
    const uint16_t filters = filterFlags.load();
    if (!(filters & FILTER_SYSEX)) {
        for (uint32_t i = 0; i < state.chase.sysex_count && i < song.sysex.size(); ++i) {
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
    queue_chase_state(state.chase, song.use, filters);
}

// Device ticks from the song's start to tick, as the map reckons them.
double device_ticks_at(const song_map& map, uint32_t tick) {
    const tempo_point& tempo = tempo_at(map, tick);
    const double per_us = double(tempo.device_tempo_bpm) * map.device_timebase / 60e6;
    return tempo.device_ticks + (tick_to_us(map, tick) - tempo.time_us) * per_us;
}

void start_passes(uint32_t tick, bool resumes) {
    std::lock_guard<std::mutex> lock(passLock);
    std::vector<pass_start> after = resumes ? std::move(passesAfterStop) : std::vector<pass_start>{};
    passesAfterStop.clear();
    passStarts.assign(1, {0, tick});
    passStarts.insert(passStarts.end(), after.begin(), after.end());
}

// The device ticks from the run's start to where its clock stands now.
double run_device_ticks(const song_map& map) {
    const uint32_t marks = OutputClockMarks() - runStartMarks.load();
    return double(marks) * map.device_timebase / MARKS_PER_QUARTER;
}

}  // namespace

void start_run_at(uint32_t tick) {
    put_back_length_bytes();
    const checkpoint state = state_at(tick);
    enter(state);
    heldNotes = held_notes{};
    queue_state_of(state, 0);
}

void prepare_loop_start() {
    const loop_range range = LoopRange();
    if (!range.active() || !song.map || (loopStartReady && loopStart.tick == range.a_tick)) return;
    // The buffers as the last runs left them, put back once the scan has read the lengths.
    std::vector<BYTE> bytes(song.sysex.size());
    for (size_t i = 0; i < song.sysex.size(); ++i) bytes[i] = song.sysex[i].data[-1];
    put_back_length_bytes();
    loopStart = state_at(range.a_tick);
    for (size_t i = 0; i < song.sysex.size(); ++i) song.sysex[i].data[-1] = bytes[i];
    loopStartReady = loopStart.tick == range.a_tick;
}

bool loop_end_reached(uint64_t merge_tick, uint64_t pass_began, loop_range& range) {
    range = LoopRange();
    if (!range.active() || !song.map || pass_began >= range.b_tick || !loop_pass_allowed())
        return false;
    // A B set behind the merge (while the song plays) sends it back at once.
    if (merge_tick < range.b_tick && next_event_tick(trackTable, song.tracks, merge_tick) < range.b_tick)
        return false;
    // A pass shorter than this would spin the device through chases at one instant.
    const song_map& map = *song.map;
    return device_ticks_at(map, range.b_tick) - device_ticks_at(map, range.a_tick) >= MIN_PASS_DEVICE_TICKS;
}

uint64_t loop_back(const loop_range& range, uint64_t merge_tick) {
    release_held_messages();
    // The device's time goes to B's, on the first entry queued there.
    const uint32_t b_tick = uint32_t(std::max<uint64_t>(range.b_tick, merge_tick));
    advance_file(songClock, uint32_t(b_tick - merge_tick));
    uint32_t ticks = device_ticks_due(songClock);
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        for (int note = 0; note < MIDI_NOTES; ++note) {
            if (!heldNotes.sounding[channel][note]) continue;
            QueueNote(int(ticks), channel, note, 0, 0);
            note_queued(heldNotes, channel, note, 0);
            ticks = 0;
        }
    }
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        if (!(heldNotes.pedal_down & (1u << channel))) continue;
        QueueMessage2(int(ticks), channel, MIDI_CONTROL_CHANGE, CC_SUSTAIN, 0);
        controller_queued(heldNotes, channel, CC_SUSTAIN, 0);
        ticks = 0;
    }
    // Nothing sounds now: the keys' transpositions are done with.
    heldNotes.transposed = transpose_table{};
    prepare_loop_start();
    enter(loopStart);
    queue_state_of(loopStart, ticks);
    count_loop_pass();

    const song_map& map = *song.map;
    std::lock_guard<std::mutex> lock(passLock);
    const pass_start& last = passStarts.empty() ? pass_start{0, runStartTick.load()} : passStarts.back();
    const double at = last.device_ticks + device_ticks_at(map, b_tick) - device_ticks_at(map, last.tick);
    passStarts.push_back({at, loopStart.tick});
    if (passStarts.size() > PASS_STARTS_KEPT) passStarts.erase(passStarts.begin());
    return loopStart.tick;
}

void ready_sysex(const TrackSlot& slot) {
    if (slot.bytesLeft <= 0 || *slot.readPos != SYSEX_EVENT || song.sysex_by_place.empty()) return;
    // The length's last byte is the one an earlier play wrote F0 over: at most four bytes on.
    auto at = std::upper_bound(song.sysex_by_place.begin(), song.sysex_by_place.end(), slot.readPos + 1,
                               [](const BYTE* place, const sysex_ref& sysex) { return place < sysex.data; });
    if (at != song.sysex_by_place.end() && at->data - slot.readPos <= 5) at->data[-1] = at->length_byte;
}

void queue_position_clock_on(uint32_t tick, bool resumes) {
    start_passes(tick, resumes);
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
    const std::shared_ptr<const song_map> map = SongMap();
    if (runClocked.load() && map) {
        // The passes that the merge began beyond the stop's place: their starts are queued
        // again by a Continue, which counts the device's time from here.
        const double stopped = run_device_ticks(*map);
        std::lock_guard<std::mutex> lock(passLock);
        passesAfterStop.clear();
        for (const pass_start& pass : passStarts)
            if (pass.device_ticks > stopped) passesAfterStop.push_back({pass.device_ticks - stopped, pass.tick});
    }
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
    loopStartReady = false;
    {
        std::lock_guard<std::mutex> lock(passLock);
        passStarts.clear();
        passesAfterStop.clear();
    }
    forget_loop_markers();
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
    const double device_ticks = run_device_ticks(*map);
    pass_start pass{0, runStartTick.load()};
    {
        std::lock_guard<std::mutex> lock(passLock);
        for (const pass_start& start : passStarts)
            if (start.device_ticks <= device_ticks) pass = start;
    }
    return tick_after_device_ticks(*map, pass.tick, device_ticks - pass.device_ticks);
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
    forget_loop_markers();
    std::lock_guard<std::mutex> lock(seekLock);
    seekPending = false;
    placeTick.store(0);
}
