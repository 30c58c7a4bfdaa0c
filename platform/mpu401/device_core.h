#pragma once
// The MPU-401 in intelligent mode as a deterministic state machine: commands, host data
// bytes and the passing of device time go in; the bytes the host reads and the stamped
// messages that leave MIDI OUT come out. No threads, no clocks, no I/O.
//
// For the driver:
// - Every input carries the device time; time never goes backwards. Call core_advance at
//   (or after) core_next_due, and again whenever the host waits, and take what was appended
//   to midi_out (messages in stamp order, each stamped with its due time).
// - host_bytes is the FIFO the host reads from (DosRead): track-data requests 0xF0 + track
//   and All End 0xFC, and with clock-to-host on (0x95) a 0xFD every 0xE7 value / 4 ticks
//   while playing (in UART mode, the bytes from MIDI IN). Pop from the front. The
//   acknowledgement and the answer of a command are in its command_outcome and never in
//   host_bytes.
// - core_next_due is the only source of "when does something happen by itself": replies of
//   the host (core_write) and commands can make things due at once, and those are played
//   inside that call.
// - MIDI IN (core_midi_in) takes the bytes that came in at the card's MIDI IN socket, with
//   their device time. With MIDI thru on, each message they complete leaves MIDI OUT stamped
//   with that time, between whole messages of the host's.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <vector>

namespace mpu401 {

// Commands (the command port).
constexpr uint8_t CMD_STOP_PLAY = 0x05;
constexpr uint8_t CMD_START_PLAY = 0x0A;
constexpr uint8_t CMD_NO_REALTIME = 0x32;
constexpr uint8_t CMD_ALL_THRU_OFF = 0x33;
// Exclusive thru on: references disagree on the byte (0x36 or 0x37), so both are taken.
constexpr uint8_t CMD_EXCLUSIVE_THRU = 0x37;
constexpr uint8_t CMD_EXCLUSIVE_THRU_ALT = 0x36;
constexpr uint8_t CMD_UART_MODE = 0x3F;
constexpr uint8_t CMD_THRU_OFF = 0x88;
constexpr uint8_t CMD_THRU_ON = 0x89;
constexpr uint8_t CMD_CLOCK_TO_HOST_OFF = 0x94;
constexpr uint8_t CMD_CLOCK_TO_HOST_ON = 0x95;
constexpr uint8_t CMD_REQUEST_PLAY_COUNTER = 0xA0;  // 0xA0..0xA7: track 1..8
constexpr uint8_t CMD_REQUEST_PLAY_COUNTER_LAST = 0xA7;
constexpr uint8_t CMD_REQUEST_VERSION = 0xAC;
constexpr uint8_t CMD_REQUEST_REVISION = 0xAD;
constexpr uint8_t CMD_REQUEST_TEMPO = 0xAF;
constexpr uint8_t CMD_RESET_RELATIVE_TEMPO = 0xB1;
constexpr uint8_t CMD_CLEAR_PLAY_COUNTERS = 0xB8;
constexpr uint8_t CMD_CLEAR_PLAY_MAP = 0xB9;
constexpr uint8_t CMD_TIMEBASE_48 = 0xC2;   // 0xC2..0xC8: timebase (cmd - 0xC0) * 24
constexpr uint8_t CMD_TIMEBASE_192 = 0xC8;
constexpr uint8_t CMD_WANT_TO_SEND = 0xD0;  // 0xD0..0xD7: track 1..8
constexpr uint8_t CMD_WANT_TO_SEND_LAST = 0xD7;
constexpr uint8_t CMD_SEND_SYSTEM = 0xDF;
constexpr uint8_t CMD_TEMPO = 0xE0;
constexpr uint8_t CMD_RELATIVE_TEMPO = 0xE1;
constexpr uint8_t CMD_GRADUATION = 0xE2;
constexpr uint8_t CMD_METRONOME_CLOCKS = 0xE4;
constexpr uint8_t CMD_MEASURE_BEATS = 0xE6;
constexpr uint8_t CMD_CLOCK_TO_HOST_RATE = 0xE7;
constexpr uint8_t CMD_ACTIVE_TRACKS = 0xEC;
constexpr uint8_t CMD_PLAY_COUNTER_MASK = 0xED;
constexpr uint8_t CMD_RESET = 0xFF;

// Bytes in the track-data stream and to the host.
constexpr uint8_t MARK_TRACK_REQUEST = 0xF0;  // 0xF0..0xF7: request for track 1..8
constexpr uint8_t MARK_TIMING_OVERFLOW = 0xF8;
constexpr uint8_t MARK_NOP = 0xF8;
constexpr uint8_t MARK_MEASURE_END = 0xF9;
constexpr uint8_t MARK_DATA_END = 0xFC;
constexpr uint8_t MARK_ALL_END = 0xFC;
constexpr uint8_t MARK_CLOCK_TO_HOST = 0xFD;
constexpr uint8_t MARK_ACK = 0xFE;
constexpr uint8_t MAX_TIMING_BYTE = 0xEF;

constexpr uint8_t FIRMWARE_VERSION = 0x15;
constexpr uint8_t FIRMWARE_REVISION = 0x01;

constexpr int TRACK_COUNT = 8;
constexpr int CHANNEL_COUNT = 16;
constexpr int KEY_COUNT = 128;
constexpr uint32_t OVERFLOW_TICKS = 240;

constexpr uint32_t TEMPO_MIN_BPM = 8;
constexpr uint32_t TEMPO_MAX_BPM = 250;
constexpr uint32_t TEMPO_DEFAULT_BPM = 100;
constexpr uint32_t RELATIVE_TEMPO_UNITY = 0x40;  // relative tempo is value / 64
constexpr uint32_t TIMEBASE_DEFAULT = 120;
constexpr uint8_t CLOCK_TO_HOST_RATE_DEFAULT = 240;  // 0xE7, in quarter ticks

// A system exclusive from MIDI IN longer than this is not passed on (a sender that never
// ends one would otherwise grow the device without bound).
constexpr size_t MAX_THRU_SYSEX_BYTES = 64 * 1024;
// A MIDI IN message waits for the end of a system exclusive that the host sends in parts;
// a host that leaves one unfinished longer than this has given it up.
constexpr int64_t THRU_HOLD_LIMIT_NS = 250'000'000;

// The note-off that silencing sends: 0x8n note 0x40.
constexpr uint8_t SILENCE_RELEASE_VELOCITY = 0x40;

// The bytes of a message that left MIDI OUT. Up to INLINE_CAPACITY of them (every channel
// message) are held in the object itself, so that handing a message from the device to a
// sink's thread allocates nothing; longer ones (system exclusive) go to the heap.
class midi_bytes {
public:
    using value_type = uint8_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;
    static constexpr size_t INLINE_CAPACITY = 7;

    midi_bytes() = default;
    midi_bytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
    midi_bytes(const uint8_t* bytes, size_t count) { assign(bytes, count); }
    midi_bytes(const std::vector<uint8_t>& bytes) { assign(bytes.data(), bytes.size()); }
    // Leaves the vector empty, as moving it would, but with its memory for the next message.
    midi_bytes(std::vector<uint8_t>&& bytes) {
        assign(bytes.data(), bytes.size());
        bytes.clear();
    }
    operator std::vector<uint8_t>() const { return {begin(), end()}; }

    bool on_heap() const { return !heap_.empty(); }
    const uint8_t* data() const { return on_heap() ? heap_.data() : inline_.data(); }
    uint8_t* data() { return on_heap() ? heap_.data() : inline_.data(); }
    size_t size() const { return on_heap() ? heap_.size() : inline_size_; }
    bool empty() const { return size() == 0; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + size(); }
    const uint8_t& operator[](size_t i) const { return data()[i]; }
    uint8_t& operator[](size_t i) { return data()[i]; }
    const uint8_t& front() const { return data()[0]; }
    const uint8_t& back() const { return data()[size() - 1]; }

    void push_back(uint8_t byte) {
        if (!on_heap() && inline_size_ < INLINE_CAPACITY) {
            inline_[inline_size_++] = byte;
            return;
        }
        if (!on_heap()) {
            heap_.assign(inline_.begin(), inline_.begin() + inline_size_);
            inline_size_ = 0;
        }
        heap_.push_back(byte);
    }
    void clear() {
        heap_.clear();
        inline_size_ = 0;
    }

    friend bool operator==(const midi_bytes& a, const midi_bytes& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const midi_bytes& a, const std::vector<uint8_t>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void assign(const uint8_t* bytes, size_t count) {
        if (count <= INLINE_CAPACITY) {
            heap_.clear();
            std::copy_n(bytes, count, inline_.begin());
            inline_size_ = uint8_t(count);
        } else {
            heap_.assign(bytes, bytes + count);
            inline_size_ = 0;
        }
    }

    std::array<uint8_t, INLINE_CAPACITY> inline_{};
    uint8_t inline_size_ = 0;
    std::vector<uint8_t> heap_;  // the bytes when there are more than INLINE_CAPACITY
};

// A message that left MIDI OUT, stamped with its due device time.
struct midi_message {
    int64_t due_ns = 0;
    midi_bytes bytes;
    // Came through from MIDI IN: stamped with the instant it came in and handed over at
    // once by the thread it came in on, where a message of the host's waits for its due time.
    bool thru = false;
};

// The outcome of one command: its acknowledgement and, for a request command, its answer.
// These go back to the driver, never into the host byte stream.
struct command_outcome {
    bool acknowledged = true;
    std::optional<uint8_t> answer;
};

// What a track's counter plays when it runs out.
enum class track_event : uint8_t {
    none,      // not counting
    message,   // the buffered channel message leaves MIDI OUT, then the track asks again
    nop,       // nothing leaves (0xF8, 0xF9 marks, refused system bytes); the track asks again
    overflow,  // 240 ticks of nothing; the track asks again
    data_end,  // the track retires
};

// One track's time line: instants are base + tick * tick length, exact. base is a tick
// boundary kept to 2^-32 ns (base_ns + base_frac / 2^32); ticks count from it and may be
// negative (a request raised before the last re-base).
struct track_state {
    int64_t base_ns = 0;
    uint32_t base_frac = 0;
    int64_t request_tick = 0;  // where the timing of the track's next reply counts from
    int64_t due_tick = 0;      // when the counter runs out (event != none)
    track_event event = track_event::none;
    std::vector<uint8_t> buffered;  // the one-event buffer
    uint8_t running_status = 0;     // 0: none yet
    bool line_started = false;      // false after 0xB8/reset: the line begins at 0x0A
    bool requesting = false;        // a request is queued or outstanding
    bool retired = false;
    bool ask_again = false;         // raise a request at the next 0x0A
    bool halted = false;            // a halt marker closed its request; 0x0A not yet come
    int64_t halt_ns = 0;            // when that marker arrived
    // While stopped: how far into the current tick the track was at 0x05, as a fraction
    // over (tick numerator * 2^32), so that a new tick length applies to the rest of it.
    bool frozen = false;
    unsigned __int128 frozen_phase = 0;
};

// The host's reply being read (the data port answering the outstanding request).
enum class reply_stage : uint8_t {
    timing,         // expecting the timing byte
    message,        // expecting a status, a data byte (running status) or a mark
    data,           // collecting the data bytes of a channel message
    swallow_sysex,  // a refused 0xF0 in track data, up to its 0xF7
    skip_common,    // the data bytes of a refused system common message
};

// The message being assembled from the bytes at MIDI IN.
struct midi_in_state {
    uint8_t running_status = 0;  // 0: none (after a system message, or before any status)
    std::vector<uint8_t> bytes;  // the channel message or system exclusive so far
    size_t need = 0;             // data bytes still missing (or still to skip)
    bool sysex = false;          // inside a system exclusive (collected when passed on)
    bool skipping = false;       // the data bytes of a system common message
};

// A message written after 0xD0..0xD7 / 0xDF, which goes to MIDI OUT at once.
enum class direct_stage : uint8_t { none, channel, system };

// The whole device. Members carry their power-on values as default initialisers, so a reset
// is assigning a fresh core_state (keeping the clock and the driver's options).
struct core_state {
    // Mode and play.
    bool uart = false;     // 0x3F: data bytes go straight to MIDI OUT; only 0xFF is taken
    bool playing = false;  // between 0x0A and 0x05
    bool realtime_off = false;  // 0x32
    bool after_halt = false;    // a halt marker came since the last 0x0A/0xB8: 0x05 is quiet
    // A halt marker came and no command but 0x05 since: the 0x0A that ends this bare halt
    // starts the halted line anew at the marker's arrival (the host's new start).
    bool bare_halt = false;

    // Timing.
    uint32_t timebase = TIMEBASE_DEFAULT;
    uint32_t tempo_bpm = TEMPO_DEFAULT_BPM;
    uint32_t relative_tempo = RELATIVE_TEMPO_UNITY;
    uint8_t metronome_clocks = 12;    // 0xE4, stored only
    uint8_t measure_beats = 8;        // 0xE6, stored only
    uint8_t graduation = 0;           // 0xE2, stored only: relative tempo changes at once
    uint8_t play_counter_mask = 0xFF; // 0xED, stored only

    // Tracks and requests.
    uint8_t track_mask = 0;   // 0xEC; bit 0 = track 1
    uint8_t active_mask = 0;  // loaded from track_mask at 0xB8 (and 0x0A adds new bits)
    std::array<track_state, TRACK_COUNT> tracks{};
    int outstanding = -1;          // the track whose request the host is to answer, or -1
    uint8_t waiting_requests = 0;  // tracks with a request queued behind it

    // The data port.
    reply_stage reply = reply_stage::timing;
    uint8_t reply_timing = 0;
    std::vector<uint8_t> reply_bytes;  // the channel message being collected
    size_t reply_need = 0;             // data bytes still missing / to skip
    direct_stage direct = direct_stage::none;
    int direct_track = 0;              // 0xD0 + n: running status of track n
    std::vector<uint8_t> direct_bytes;
    size_t direct_need = 0;
    bool direct_sysex = false;
    // A system exclusive went out without its 0xF7: the next 0xDF packet that begins with
    // a data byte carries on with it.
    bool sysex_unfinished = false;
    std::optional<uint8_t> value_command;  // 0xE0..0xEF whose data byte comes as data
    std::vector<uint8_t> uart_bytes;       // UART mode: the message being collected
    uint8_t uart_status = 0;
    size_t uart_need = 0;

    // Clock to host (0x94/0x95): a line of its own that runs while playing and keeps the
    // musical time as the track lines do: frozen at 0x05 and across a halt, carrying its
    // sub-tick phase, and reset by 0xB8. The next 0xFD is due at tick due_tick plus
    // clock_quarter quarters on it.
    bool clock_to_host = false;
    uint8_t clock_to_host_rate = CLOCK_TO_HOST_RATE_DEFAULT;  // 0xE7
    track_state clock_line;
    uint8_t clock_quarter = 0;
    // A halt marker froze the clock line at its request's instant; at the 0x0A the line
    // resumes from there, or from the marker's arrival when the halt is bare.
    bool clock_halted = false;
    int64_t clock_request_ns = 0;
    int64_t clock_halt_ns = 0;

    // MIDI IN and thru.
    bool thru = true;            // 0x88 off, 0x89 on
    bool all_thru_off = false;   // 0x33, until a reset
    bool exclusive_thru = false; // 0x36/0x37, until a reset
    midi_in_state midi_in;
    // Thru messages that came while the host's system exclusive was unfinished, and when the
    // first of them came.
    std::vector<midi_bytes> held_thru;
    int64_t held_since_ns = 0;

    // What sounds on MIDI OUT.
    std::array<std::bitset<KEY_COUNT>, CHANNEL_COUNT> notes_on{};
    std::array<uint8_t, CHANNEL_COUNT> pedals_down{};  // bit 0 sustain, 1 sostenuto, 2 soft

    int64_t last_out_ns = 0;               // stamp of the last message to MIDI OUT
    int64_t now_ns = 0;                    // current device time
    bool send_realtime = false;            // MIDI Start/Stop for 0x0A/0x05 (driver option)
    std::deque<uint8_t> host_bytes;        // bytes the host reads (requests, All End, clock)
    std::vector<midi_message> midi_out;    // appended in stamp order; the driver takes them
    uint64_t protocol_errors = 0;
};

// Every input first moves device time to now_ns (never backwards) as core_advance does.
// Commands 0xD0..0xDF and 0xE0..0xEF take their data bytes from data/count; with count 0
// they come through core_write instead (the message to send, the value to set).
command_outcome core_command(core_state& core, uint8_t command, const uint8_t* data,
                             size_t count, int64_t now_ns);
void core_write(core_state& core, const uint8_t* bytes, size_t count, int64_t now_ns);
// Bytes from MIDI IN that arrived at at_ns (a message may come in pieces across calls).
// Channel messages pass to MIDI OUT while thru is on; a system exclusive only with exclusive
// thru as well; system common and real-time bytes never (a keyboard's clock and active
// sensing would flood the outputs). A real-time byte inside a message leaves it whole, and
// running status is followed. In UART mode every byte goes to the host instead.
void core_midi_in(core_state& core, const uint8_t* bytes, size_t count, int64_t at_ns);
// Plays what falls due up to now_ns and raises the requests that go with it.
void core_advance(core_state& core, int64_t now_ns);
// The next instant at which something happens by itself (a counter running out, a 0xFD
// due), or none when nothing is counting (stopped, or every track waiting for the host and
// clock-to-host off).
std::optional<int64_t> core_next_due(const core_state& core);
// Silences what sounds (note-offs, then pedals up) as at close.
void core_silence(core_state& core);

// The ticks left until track (0..7) plays its buffered event, as 0xA0 + track answers.
uint8_t core_remaining_ticks(const core_state& core, int track);

}  // namespace mpu401
