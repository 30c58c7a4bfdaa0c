#include "platform/mpu401/device_core.h"

#include <algorithm>
#include <bit>

namespace mpu401 {
namespace {

using i128 = __int128;

constexpr uint8_t SYSEX_START = 0xF0;
constexpr uint8_t SYSEX_END = 0xF7;
constexpr uint8_t MTC_QUARTER_FRAME = 0xF1;
constexpr uint8_t SONG_POSITION = 0xF2;
constexpr uint8_t SONG_SELECT = 0xF3;
constexpr uint8_t UNDEFINED_COMMON_F4 = 0xF4;
constexpr uint8_t UNDEFINED_COMMON_F5 = 0xF5;
constexpr uint8_t TUNE_REQUEST = 0xF6;
constexpr uint8_t FIRST_REALTIME = 0xF8;
constexpr uint8_t MIDI_START = 0xFA;
constexpr uint8_t MIDI_STOP = 0xFC;

constexpr uint8_t STATUS_NOTE_OFF = 0x80;
constexpr uint8_t STATUS_NOTE_ON = 0x90;
constexpr uint8_t STATUS_CONTROLLER = 0xB0;
constexpr uint8_t STATUS_PROGRAM = 0xC0;
constexpr uint8_t STATUS_CHANNEL_PRESSURE = 0xD0;
constexpr uint8_t STATUS_SYSTEM = 0xF0;
constexpr uint8_t CHANNEL_BITS = 0x0F;

constexpr uint8_t CC_SUSTAIN = 64;
constexpr uint8_t CC_SOSTENUTO = 66;
constexpr uint8_t CC_SOFT = 67;
constexpr uint8_t CC_ALL_SOUND_OFF = 120;
constexpr uint8_t CC_RESET_CONTROLLERS = 121;
constexpr uint8_t CC_ALL_NOTES_OFF = 123;  // 123..127 all end the notes
constexpr uint8_t PEDAL_DOWN_VALUE = 64;
constexpr std::array<uint8_t, 3> PEDALS = {CC_SUSTAIN, CC_SOSTENUTO, CC_SOFT};

constexpr uint8_t TIMEBASE_STEP = 24;  // 0xC2..0xC8 give (cmd - 0xC0) * 24
constexpr uint8_t CMD_TIMEBASE_BASE = 0xC0;
constexpr uint8_t CMD_REQUEST_GROUP = 0xA0;
constexpr uint8_t CMD_SET_VALUE_GROUP = 0xE0;
constexpr uint8_t GROUP_MASK = 0xF0;

// One tick lasts 60 s / (tempo * relative/64 * timebase): TICK_NUMERATOR over
// tempo * relative * timebase, in ns.
constexpr i128 TICK_NUMERATOR = i128(60'000'000'000) * RELATIVE_TEMPO_UNITY;
// Time-line bases keep 32 bits below the ns, so re-basing (at a tempo change, a halt or a
// restart) moves a line by at most 2^-33 ns; between re-bases instants are exact.
constexpr i128 FRAC_ONE = i128(1) << 32;
// Elapsed ticks are computed scaled by this, so a fraction of a tick stays exact.
constexpr i128 TICK_SCALE = TICK_NUMERATOR * FRAC_ONE;

i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if (a % b != 0 && a < 0) --q;
    return q;
}

i128 ceil_div(i128 a, i128 b) { return -floor_div(-a, b); }

i128 round_div(i128 a, i128 b) { return floor_div(2 * a + b, 2 * b); }

i128 tick_denominator(const core_state& core) {
    return i128(core.tempo_bpm) * core.relative_tempo * core.timebase;
}

// The instant of tick + quarters / 4 on the line (TICK_NUMERATOR is a multiple of 4).
int64_t quarter_instant_ns(const core_state& core, const track_state& track, int64_t tick,
                           int64_t quarters) {
    i128 den = tick_denominator(core);
    i128 num = i128(track.base_frac) * den +
               (i128(tick) * 4 + quarters) * (TICK_NUMERATOR / 4) * FRAC_ONE;
    return track.base_ns + int64_t(round_div(num, FRAC_ONE * den));
}

int64_t tick_instant_ns(const core_state& core, const track_state& track, int64_t tick) {
    return quarter_instant_ns(core, track, tick, 0);
}

void set_base(track_state& track, int64_t ns, i128 frac_units) {
    i128 whole = floor_div(frac_units, FRAC_ONE);
    track.base_ns = ns + int64_t(whole);
    track.base_frac = uint32_t(frac_units - whole * FRAC_ONE);
}

// Makes `tick` the new base of the track's line, at the current tick length.
void rebase_at_tick(const core_state& core, track_state& track, int64_t tick) {
    i128 den = tick_denominator(core);
    i128 units = round_div(i128(track.base_frac) * den + i128(tick) * TICK_NUMERATOR * FRAC_ONE, den);
    set_base(track, track.base_ns, units);
    track.request_tick -= tick;
    track.due_tick -= tick;
}

// Ticks elapsed on the track's line at `ns`, times TICK_SCALE.
i128 elapsed_scaled(const core_state& core, const track_state& track, int64_t ns) {
    i128 units = i128(ns - track.base_ns) * FRAC_ONE - track.base_frac;
    return units * tick_denominator(core);
}

void start_line(track_state& track, int64_t ns) {
    track.base_ns = ns;
    track.base_frac = 0;
    track.request_tick = 0;
    track.due_tick = 0;
    track.line_started = true;
}

size_t channel_data_length(uint8_t status) {
    uint8_t kind = status & GROUP_MASK;
    return kind == STATUS_PROGRAM || kind == STATUS_CHANNEL_PRESSURE ? 1 : 2;
}

size_t common_data_length(uint8_t status) {
    switch (status) {
    case MTC_QUARTER_FRAME:
    case SONG_SELECT:
        return 1;
    case SONG_POSITION:
        return 2;
    default:
        return 0;
    }
}

uint8_t track_bit(int track) { return uint8_t(1u << track); }

// Follows what sounds on MIDI OUT, so that silencing ends exactly that.
void note_sounding(core_state& core, const midi_bytes& message) {
    if (message.size() < 3 || message[0] < STATUS_NOTE_OFF || message[0] >= STATUS_SYSTEM)
        return;
    int channel = message[0] & CHANNEL_BITS;
    uint8_t kind = message[0] & GROUP_MASK;
    uint8_t key = message[1];
    uint8_t value = message[2];
    if (kind == STATUS_NOTE_ON && value > 0) {
        core.notes_on[channel].set(key);
    } else if (kind == STATUS_NOTE_OFF || kind == STATUS_NOTE_ON) {
        core.notes_on[channel].reset(key);
    } else if (kind == STATUS_CONTROLLER) {
        for (size_t p = 0; p < PEDALS.size(); ++p) {
            if (key != PEDALS[p]) continue;
            if (value >= PEDAL_DOWN_VALUE)
                core.pedals_down[channel] |= uint8_t(1u << p);
            else
                core.pedals_down[channel] &= uint8_t(~(1u << p));
        }
        if (key == CC_ALL_SOUND_OFF || key >= CC_ALL_NOTES_OFF) core.notes_on[channel].reset();
        if (key == CC_RESET_CONTROLLERS) core.pedals_down[channel] = 0;
    }
}

// A late message of one track can be due before what another track has already sent; it
// then leaves with the later stamp, so MIDI OUT never goes back in time.
void emit(core_state& core, int64_t due_ns, midi_bytes bytes, bool thru = false) {
    int64_t stamp = std::max(due_ns, core.last_out_ns);
    core.last_out_ns = stamp;
    note_sounding(core, bytes);
    core.midi_out.push_back({stamp, std::move(bytes), thru});
}

void silence(core_state& core) {
    for (int channel = 0; channel < CHANNEL_COUNT; ++channel) {
        for (int key = 0; key < KEY_COUNT; ++key) {
            if (!core.notes_on[channel].test(key)) continue;
            emit(core, core.now_ns,
                 {uint8_t(STATUS_NOTE_OFF | channel), uint8_t(key), SILENCE_RELEASE_VELOCITY});
        }
    }
    for (int channel = 0; channel < CHANNEL_COUNT; ++channel) {
        for (size_t p = 0; p < PEDALS.size(); ++p) {
            if (!(core.pedals_down[channel] & (1u << p))) continue;
            emit(core, core.now_ns, {uint8_t(STATUS_CONTROLLER | channel), PEDALS[p], 0});
        }
    }
}

bool realtime_enabled(const core_state& core) { return core.send_realtime && !core.realtime_off; }

void reset_reply(core_state& core) {
    core.reply = reply_stage::timing;
    core.reply_bytes.clear();
    core.reply_need = 0;
}

void serve_next_request(core_state& core) {
    if (core.outstanding >= 0 || core.waiting_requests == 0) return;
    int track = std::countr_zero(core.waiting_requests);
    core.waiting_requests &= uint8_t(~track_bit(track));
    core.outstanding = track;
    reset_reply(core);
    core.host_bytes.push_back(uint8_t(MARK_TRACK_REQUEST + track));
}

void raise_request(core_state& core, int track) {
    core.tracks[track].requesting = true;
    core.waiting_requests |= track_bit(track);
    serve_next_request(core);
}

// Takes back every request not answered; the outstanding one's byte goes too when the host
// has not read it yet, so the host never answers a request the device no longer has.
// Returns the tracks whose requests were taken back.
uint8_t withdraw_requests(core_state& core) {
    uint8_t withdrawn = core.waiting_requests;
    if (core.outstanding >= 0) {
        withdrawn |= track_bit(core.outstanding);
        auto byte = uint8_t(MARK_TRACK_REQUEST + core.outstanding);
        auto unread = std::find(core.host_bytes.rbegin(), core.host_bytes.rend(), byte);
        if (unread != core.host_bytes.rend()) core.host_bytes.erase(std::next(unread).base());
    }
    for (int track = 0; track < TRACK_COUNT; ++track)
        if (withdrawn & track_bit(track)) core.tracks[track].requesting = false;
    core.outstanding = -1;
    core.waiting_requests = 0;
    reset_reply(core);
    return withdrawn;
}

bool all_retired(const core_state& core) {
    if (core.active_mask == 0) return false;
    for (int track = 0; track < TRACK_COUNT; ++track)
        if ((core.active_mask & track_bit(track)) && !core.tracks[track].retired) return false;
    return true;
}

void freeze(const core_state& core, track_state& track, int64_t at_ns) {
    i128 elapsed = elapsed_scaled(core, track, at_ns);
    i128 whole = floor_div(elapsed, TICK_SCALE);
    track.frozen_phase = (unsigned __int128)(elapsed - whole * TICK_SCALE);
    track.request_tick -= int64_t(whole);
    track.due_tick -= int64_t(whole);
    track.frozen = true;
}

// The rest of the tick in progress at the freeze is the same fraction of a tick from at_ns.
void thaw(const core_state& core, track_state& track, int64_t at_ns) {
    i128 back = round_div(i128(track.frozen_phase), tick_denominator(core));
    set_base(track, at_ns, -back);
    track.frozen = false;
    track.frozen_phase = 0;
}

// 0xE7 counts quarter ticks. Value 0 is taken as 256 (64 ticks), as NP2 and R98 do; 86B
// gives 16 ticks.
uint32_t clock_interval_quarters(const core_state& core) {
    return core.clock_to_host_rate == 0 ? 256 : core.clock_to_host_rate;
}

void schedule_clock_mark(core_state& core, int64_t from_quarters) {
    int64_t next = from_quarters + clock_interval_quarters(core);
    core.clock_line.due_tick = int64_t(floor_div(next, 4));
    core.clock_quarter = uint8_t(next - core.clock_line.due_tick * 4);
}

std::optional<int64_t> clock_mark_due(const core_state& core) {
    const track_state& line = core.clock_line;
    if (!core.playing || !core.clock_to_host || !line.line_started || line.frozen)
        return std::nullopt;
    return quarter_instant_ns(core, line, line.due_tick, core.clock_quarter);
}

void run_out(core_state& core, int index) {
    track_state& track = core.tracks[index];
    int64_t due_ns = tick_instant_ns(core, track, track.due_tick);
    track_event event = track.event;
    track.event = track_event::none;
    track.request_tick = track.due_tick;
    if (event == track_event::message && !track.buffered.empty())
        emit(core, due_ns, std::move(track.buffered));
    track.buffered.clear();
    if (event == track_event::data_end) {
        track.retired = true;
        if (all_retired(core)) core.host_bytes.push_back(MARK_ALL_END);
        return;
    }
    raise_request(core, index);
}

// Plays every counter that has run out by until_ns, earliest first (ascending track at
// equal instants). Device time steps through the due instants, so the requests raised on
// the way carry the instant they were raised.
void play_due(core_state& core, int64_t until_ns) {
    if (!core.playing) return;
    for (;;) {
        int next = -1;
        int64_t next_ns = 0;
        for (int index = 0; index < TRACK_COUNT; ++index) {
            const track_state& track = core.tracks[index];
            if (track.event == track_event::none) continue;
            int64_t due_ns = tick_instant_ns(core, track, track.due_tick);
            if (due_ns <= until_ns && (next < 0 || due_ns < next_ns)) {
                next = index;
                next_ns = due_ns;
            }
        }
        // A clock mark due with a track's event follows it.
        std::optional<int64_t> mark_ns = clock_mark_due(core);
        if (mark_ns && *mark_ns <= until_ns && (next < 0 || *mark_ns < next_ns)) {
            core.now_ns = std::max(core.now_ns, *mark_ns);
            core.host_bytes.push_back(MARK_CLOCK_TO_HOST);
            schedule_clock_mark(core, core.clock_line.due_tick * 4 + core.clock_quarter);
            continue;
        }
        if (next < 0) return;
        core.now_ns = std::max(core.now_ns, next_ns);
        run_out(core, next);
    }
}

void finish_reply(core_state& core, uint32_t timing_ticks, track_event event) {
    track_state& track = core.tracks[core.outstanding];
    core.outstanding = -1;
    track.requesting = false;
    track.event = event;
    track.due_tick = track.request_tick + timing_ticks;
    if (event == track_event::message) track.buffered = std::move(core.reply_bytes);
    reset_reply(core);
    play_due(core, core.now_ns);  // timing 0, or a reply later than its due time
    serve_next_request(core);
}

void halt(core_state& core) {
    track_state& track = core.tracks[core.outstanding];
    core.outstanding = -1;
    track.requesting = false;
    // However late the marker, the line goes on from the request's instant: lateness is
    // caught up, never turned into drift. Only a bare halt re-bases it, at the restart.
    rebase_at_tick(core, track, track.request_tick);
    // The clock to host stands still with the music: what it counted during the handshake
    // stays counted, and it goes on from the request's instant at the restart.
    track_state& clock = core.clock_line;
    if (clock.line_started && !clock.frozen) {
        core.clock_request_ns = tick_instant_ns(core, track, 0);
        core.clock_halt_ns = core.now_ns;
        core.clock_halted = true;
        freeze(core, clock, core.clock_request_ns);
    }
    track.ask_again = true;
    track.halted = true;
    track.halt_ns = core.now_ns;
    core.after_halt = true;
    core.bare_halt = true;
    reset_reply(core);
    serve_next_request(core);
}

// A status, a data byte under running status, or a mark, after the timing byte.
void reply_message_byte(core_state& core, uint8_t byte) {
    track_state& track = core.tracks[core.outstanding];
    if (byte < STATUS_NOTE_OFF) {
        if (track.running_status == 0) {
            ++core.protocol_errors;
            finish_reply(core, core.reply_timing, track_event::nop);
            return;
        }
        core.reply_bytes = {track.running_status, byte};
        core.reply_need = channel_data_length(track.running_status) - 1;
        if (core.reply_need == 0)
            finish_reply(core, core.reply_timing, track_event::message);
        else
            core.reply = reply_stage::data;
        return;
    }
    if (byte < STATUS_SYSTEM) {
        track.running_status = byte;
        core.reply_bytes = {byte};
        core.reply_need = channel_data_length(byte);
        core.reply = reply_stage::data;
        return;
    }
    switch (byte) {
    case MARK_NOP:
    case MARK_MEASURE_END:
        finish_reply(core, core.reply_timing, track_event::nop);
        return;
    case MARK_DATA_END:
        finish_reply(core, core.reply_timing, track_event::data_end);
        return;
    case SYSEX_START:
        ++core.protocol_errors;
        core.reply = reply_stage::swallow_sysex;
        return;
    default:
        // Refused with its fixed length, so that the reply still ends where the host meant.
        ++core.protocol_errors;
        core.reply_need = common_data_length(byte);
        if (core.reply_need == 0)
            finish_reply(core, core.reply_timing, track_event::nop);
        else
            core.reply = reply_stage::skip_common;
        return;
    }
}

void reply_byte(core_state& core, uint8_t byte) {
    switch (core.reply) {
    case reply_stage::timing:
        if (byte <= MAX_TIMING_BYTE) {
            core.reply_timing = byte;
            core.reply = reply_stage::message;
        } else if (byte == MARK_DATA_END) {
            halt(core);
        } else {
            finish_reply(core, OVERFLOW_TICKS, track_event::overflow);
        }
        return;
    case reply_stage::message:
        reply_message_byte(core, byte);
        return;
    case reply_stage::data:
        if (byte >= STATUS_NOTE_OFF) {
            // A status byte cuts the message short and starts what follows.
            ++core.protocol_errors;
            core.reply_bytes.clear();
            reply_message_byte(core, byte);
            return;
        }
        core.reply_bytes.push_back(byte);
        if (--core.reply_need == 0) finish_reply(core, core.reply_timing, track_event::message);
        return;
    case reply_stage::swallow_sysex:
        if (byte == SYSEX_END) finish_reply(core, core.reply_timing, track_event::nop);
        return;
    case reply_stage::skip_common:
        if (--core.reply_need == 0) finish_reply(core, core.reply_timing, track_event::nop);
        return;
    }
}

void end_direct(core_state& core) {
    core.direct = direct_stage::none;
    core.direct_bytes.clear();
    core.direct_need = 0;
    core.direct_sysex = false;
}

void send_direct(core_state& core) {
    emit(core, core.now_ns, std::move(core.direct_bytes));
    end_direct(core);
}

// The message after 0xD0..0xD7. Returns false when the byte cannot belong to it: the
// message is abandoned and the byte is for whatever the data port serves next.
bool direct_channel_byte(core_state& core, uint8_t byte) {
    if (core.direct_bytes.empty()) {
        if (byte >= STATUS_SYSTEM) {
            ++core.protocol_errors;
            end_direct(core);
            return false;
        }
        if (byte < STATUS_NOTE_OFF) {
            uint8_t status = core.tracks[core.direct_track].running_status;
            if (status == 0) {
                ++core.protocol_errors;
                end_direct(core);
                return true;
            }
            core.direct_bytes = {status, byte};
            core.direct_need = channel_data_length(status) - 1;
        } else {
            core.direct_bytes = {byte};
            core.direct_need = channel_data_length(byte);
        }
    } else {
        if (byte >= STATUS_NOTE_OFF) {
            ++core.protocol_errors;
            end_direct(core);
            return false;
        }
        core.direct_bytes.push_back(byte);
        --core.direct_need;
    }
    if (core.direct_need == 0) send_direct(core);
    return true;
}

// The message after 0xDF: a system exclusive up to and with its 0xF7, or a system common.
bool direct_system_byte(core_state& core, uint8_t byte) {
    if (core.direct_bytes.empty()) {
        // A data byte first carries on the message still unfinished; a status byte begins
        // a new one, and the unfinished message is given up.
        const bool continuation = byte < STATUS_NOTE_OFF && core.sysex_unfinished;
        core.sysex_unfinished = false;
        if (byte == SYSEX_START || continuation) {
            core.direct_bytes = {byte};
            core.direct_sysex = true;
            return true;
        }
        if (byte == MTC_QUARTER_FRAME || byte == SONG_POSITION || byte == SONG_SELECT ||
            byte == TUNE_REQUEST) {
            core.direct_bytes = {byte};
            core.direct_need = common_data_length(byte);
            if (core.direct_need == 0) send_direct(core);
            return true;
        }
        ++core.protocol_errors;
        end_direct(core);
        return false;
    }
    if (core.direct_sysex && byte == SYSEX_END) {
        core.direct_bytes.push_back(byte);
        send_direct(core);
        return true;
    }
    if (byte >= STATUS_NOTE_OFF) {
        ++core.protocol_errors;
        end_direct(core);
        return false;
    }
    core.direct_bytes.push_back(byte);
    if (!core.direct_sysex && --core.direct_need == 0) send_direct(core);
    return true;
}

bool direct_byte(core_state& core, uint8_t byte) {
    return core.direct == direct_stage::channel ? direct_channel_byte(core, byte)
                                                : direct_system_byte(core, byte);
}

void start_direct(core_state& core, direct_stage stage, int track, const uint8_t* data,
                  size_t count) {
    core.direct = stage;
    core.direct_track = track;
    if (count == 0) return;  // the message follows on the data port
    // The packet holds the whole message: what does not fit it is refused, and it never
    // reaches into the bytes that follow on the data port.
    for (size_t i = 0; i < count; ++i) {
        if (core.direct == direct_stage::none)
            ++core.protocol_errors;
        else
            direct_byte(core, data[i]);
    }
    if (core.direct == direct_stage::none) return;
    if (core.direct_sysex) {
        send_direct(core);  // a system exclusive sent in parts: this part as it is
        core.sysex_unfinished = true;
    }
    else {
        ++core.protocol_errors;
        end_direct(core);
    }
}

void uart_byte(core_state& core, uint8_t byte) {
    if (byte >= FIRST_REALTIME) {
        emit(core, core.now_ns, {byte});
        return;
    }
    bool in_sysex = !core.uart_bytes.empty() && core.uart_bytes[0] == SYSEX_START;
    if (in_sysex) {
        if (byte < STATUS_NOTE_OFF) {
            core.uart_bytes.push_back(byte);
            return;
        }
        if (byte == SYSEX_END) core.uart_bytes.push_back(byte);
        emit(core, core.now_ns, std::move(core.uart_bytes));
        core.uart_bytes.clear();
        if (byte == SYSEX_END) return;
    }
    if (byte == SYSEX_START) {
        core.uart_status = 0;
        core.uart_bytes = {byte};
        return;
    }
    if (byte > SYSEX_START) {
        core.uart_status = 0;
        core.uart_bytes.clear();
        if (byte == SYSEX_END || byte == UNDEFINED_COMMON_F4 || byte == UNDEFINED_COMMON_F5) {
            ++core.protocol_errors;  // nothing a receiver could make sense of
            return;
        }
        core.uart_need = common_data_length(byte);
        if (core.uart_need == 0)
            emit(core, core.now_ns, {byte});
        else
            core.uart_bytes = {byte};
        return;
    }
    if (byte >= STATUS_NOTE_OFF) {
        core.uart_status = byte;
        core.uart_bytes = {byte};
        core.uart_need = channel_data_length(byte);
        return;
    }
    if (core.uart_bytes.empty()) {
        if (core.uart_status == 0) {
            ++core.protocol_errors;
            return;
        }
        core.uart_bytes = {core.uart_status};
        core.uart_need = channel_data_length(core.uart_status);
    }
    core.uart_bytes.push_back(byte);
    if (--core.uart_need == 0) {
        emit(core, core.now_ns, std::move(core.uart_bytes));
        core.uart_bytes.clear();
    }
}

// Tempo and timebase act from each line's next tick on while playing; while stopped the
// frozen phases and halted lines take the new tick length at the restart.
void set_tick_length(core_state& core, uint32_t tempo_bpm, uint32_t relative_tempo,
                     uint32_t timebase) {
    if (core.playing) {
        for (track_state& track : core.tracks) {
            if (!track.line_started || track.retired) continue;
            int64_t boundary =
                int64_t(ceil_div(elapsed_scaled(core, track, core.now_ns), TICK_SCALE));
            // Tick instants are rounded to the ns: a change at the instant of a tick (a
            // request just raised) acts from that tick, not from the next one.
            if (tick_instant_ns(core, track, boundary - 1) == core.now_ns) --boundary;
            rebase_at_tick(core, track, boundary);
        }
        track_state& clock = core.clock_line;
        if (clock.line_started && !clock.frozen) {
            int64_t boundary =
                int64_t(ceil_div(elapsed_scaled(core, clock, core.now_ns), TICK_SCALE));
            if (tick_instant_ns(core, clock, boundary - 1) == core.now_ns) --boundary;
            rebase_at_tick(core, clock, boundary);
        }
    }
    core.tempo_bpm = tempo_bpm;
    core.relative_tempo = relative_tempo;
    core.timebase = timebase;
}

void apply_value(core_state& core, uint8_t command, uint8_t value) {
    switch (command) {
    case CMD_TEMPO:
        // The relative tempo stays (NP2 resets it here): a song's tempo changes keep the
        // listener's factor.
        set_tick_length(core, std::clamp<uint32_t>(value, TEMPO_MIN_BPM, TEMPO_MAX_BPM),
                        core.relative_tempo, core.timebase);
        return;
    case CMD_RELATIVE_TEMPO:
        // 0 would stop the clock for ever; the slowest factor is 1/64.
        set_tick_length(core, core.tempo_bpm, std::max<uint32_t>(value, 1), core.timebase);
        return;
    case CMD_METRONOME_CLOCKS:
        core.metronome_clocks = value;
        return;
    case CMD_MEASURE_BEATS:
        core.measure_beats = value;
        return;
    case CMD_GRADUATION:
        core.graduation = value;
        return;
    case CMD_CLOCK_TO_HOST_RATE:
        // Takes effect after the mark already counting.
        core.clock_to_host_rate = value;
        return;
    case CMD_ACTIVE_TRACKS:
        core.track_mask = value;
        return;
    case CMD_PLAY_COUNTER_MASK:
        core.play_counter_mask = value;
        return;
    default:
        return;
    }
}

void stop_play(core_state& core) {
    if (core.playing) {
        for (int index = 0; index < TRACK_COUNT; ++index) {
            track_state& track = core.tracks[index];
            if (!track.line_started || track.retired) continue;
            if (track.event != track_event::none || track.requesting)
                freeze(core, track, core.now_ns);
        }
        if (core.clock_line.line_started && !core.clock_line.frozen)
            freeze(core, core.clock_line, core.now_ns);
        uint8_t withdrawn = withdraw_requests(core);
        for (int index = 0; index < TRACK_COUNT; ++index)
            if (withdrawn & track_bit(index)) core.tracks[index].ask_again = true;
        core.playing = false;
    }
    reset_reply(core);
    if (realtime_enabled(core)) emit(core, core.now_ns, {MIDI_STOP});
    if (!core.after_halt) silence(core);
}

void resume_clock(core_state& core) {
    track_state& clock = core.clock_line;
    if (!clock.line_started) {
        start_line(clock, core.now_ns);
        schedule_clock_mark(core, 0);
    } else if (clock.frozen) {
        int64_t at_ns = core.now_ns;
        if (core.clock_halted)
            at_ns = core.bare_halt ? core.clock_halt_ns : core.clock_request_ns;
        thaw(core, clock, at_ns);
    }
    core.clock_halted = false;
}

// With the clock counting but its marks off, the next mark is one interval from the quarter
// tick in progress.
void clock_to_host_on(core_state& core) {
    if (core.clock_to_host) return;
    core.clock_to_host = true;
    track_state& clock = core.clock_line;
    if (!clock.line_started) return;  // 0x0A schedules the first mark
    int64_t quarters = 0;
    if (!clock.frozen)
        quarters = int64_t(
            floor_div(elapsed_scaled(core, clock, core.now_ns) * 4, TICK_SCALE));
    schedule_clock_mark(core, quarters);
}

void start_play(core_state& core) {
    if (realtime_enabled(core)) emit(core, core.now_ns, {MIDI_START});
    core.playing = true;
    core.after_halt = false;
    uint8_t added = core.track_mask & uint8_t(~core.active_mask);
    core.active_mask |= added;
    for (int index = 0; index < TRACK_COUNT; ++index) {
        if (!(core.active_mask & track_bit(index))) continue;
        track_state& track = core.tracks[index];
        if (added & track_bit(index)) track = track_state{};
        if (track.frozen) thaw(core, track, core.now_ns);
        if (track.halted && core.bare_halt) start_line(track, track.halt_ns);
        track.halted = false;
        if (track.retired) continue;
        bool idle = track.event == track_event::none && !track.requesting;
        if (!idle) continue;
        if (!track.line_started) start_line(track, core.now_ns);
        track.ask_again = false;
        raise_request(core, index);
    }
    resume_clock(core);
    core.bare_halt = false;
}

void clear_play_counters(core_state& core) {
    withdraw_requests(core);
    for (track_state& track : core.tracks) {
        uint8_t running_status = track.running_status;
        track = track_state{};
        track.running_status = running_status;
    }
    core.active_mask = core.track_mask;
    core.after_halt = false;
    core.clock_line = track_state{};
    core.clock_halted = false;
    if (!core.playing) return;
    start_line(core.clock_line, core.now_ns);
    schedule_clock_mark(core, 0);
    // Already playing: the cleared tracks are due now, as the next tick would make them.
    for (int index = 0; index < TRACK_COUNT; ++index) {
        if (!(core.active_mask & track_bit(index))) continue;
        start_line(core.tracks[index], core.now_ns);
        raise_request(core, index);
    }
}

void clear_play_map(core_state& core) {
    silence(core);
    for (track_state& track : core.tracks) {
        track.buffered.clear();
        if (track.event == track_event::message) track.event = track_event::nop;
    }
}

bool thru_on(const core_state& core) { return core.thru && !core.all_thru_off; }

// The card merges MIDI IN into MIDI OUT between messages: a thru message that came while the
// host's system exclusive is unfinished leaves after it, unless the host has given it up.
void release_held_thru(core_state& core) {
    if (core.held_thru.empty()) return;
    if (core.sysex_unfinished && core.now_ns - core.held_since_ns <= THRU_HOLD_LIMIT_NS) return;
    core.sysex_unfinished = false;
    for (midi_bytes& message : core.held_thru) emit(core, core.now_ns, std::move(message), true);
    core.held_thru.clear();
}

void pass_thru(core_state& core, midi_bytes message, int64_t at_ns) {
    if (!thru_on(core)) return;
    if (core.sysex_unfinished) {
        if (core.held_thru.empty()) core.held_since_ns = at_ns;
        core.held_thru.push_back(std::move(message));
        return;
    }
    emit(core, at_ns, std::move(message), true);
}

void midi_in_byte(core_state& core, uint8_t byte, int64_t at_ns) {
    if (core.uart) {
        core.host_bytes.push_back(byte);
        return;
    }
    // Real-time bytes may stand anywhere, even inside a message, and belong to none.
    if (byte >= FIRST_REALTIME) return;
    midi_in_state& in = core.midi_in;
    if (in.sysex && byte == SYSEX_END) {
        in.sysex = false;
        if (!in.bytes.empty() && core.exclusive_thru) {
            in.bytes.push_back(byte);
            pass_thru(core, std::move(in.bytes), at_ns);
        }
        in.bytes.clear();
        return;
    }
    if (byte >= STATUS_NOTE_OFF) {
        // A status byte ends whatever was unfinished: a system exclusive cut short is never
        // passed on, as a receiver could not tell where it ended.
        in.sysex = false;
        in.skipping = false;
        in.bytes.clear();
        in.need = 0;
        if (byte < STATUS_SYSTEM) {
            in.running_status = byte;
            in.bytes = {byte};
            in.need = channel_data_length(byte);
            return;
        }
        in.running_status = 0;  // a system message cancels running status
        if (byte == SYSEX_START) {
            in.sysex = true;
            if (core.exclusive_thru) in.bytes = {byte};
            return;
        }
        in.need = common_data_length(byte);
        in.skipping = in.need > 0;
        return;
    }
    if (in.sysex) {
        if (in.bytes.empty()) return;  // not collected
        if (in.bytes.size() < MAX_THRU_SYSEX_BYTES)
            in.bytes.push_back(byte);
        else
            in.bytes.clear();  // too long to pass on: the rest is not collected either
        return;
    }
    if (in.skipping) {
        in.skipping = --in.need > 0;
        return;
    }
    if (in.running_status == 0) return;  // a data byte with no status to belong to
    if (in.bytes.empty()) {
        in.bytes = {in.running_status};
        in.need = channel_data_length(in.running_status);
    }
    in.bytes.push_back(byte);
    if (--in.need > 0) return;
    pass_thru(core, std::move(in.bytes), at_ns);
    in.bytes.clear();
}

void reset(core_state& core) {
    // The host's unfinished system exclusive goes with the reset; what waited for it leaves.
    core.sysex_unfinished = false;
    release_held_thru(core);
    silence(core);
    core_state fresh;
    fresh.now_ns = core.now_ns;
    fresh.last_out_ns = core.last_out_ns;
    fresh.send_realtime = core.send_realtime;
    fresh.midi_out = std::move(core.midi_out);
    fresh.protocol_errors = core.protocol_errors;
    fresh.midi_in = std::move(core.midi_in);  // the bytes on the wire know of no reset
    core = std::move(fresh);
}

void enter_uart(core_state& core) {
    withdraw_requests(core);
    core.playing = false;
    core.uart = true;
}

uint8_t request_answer(const core_state& core, uint8_t command) {
    if (command >= CMD_REQUEST_PLAY_COUNTER && command <= CMD_REQUEST_PLAY_COUNTER_LAST)
        return core_remaining_ticks(core, command - CMD_REQUEST_PLAY_COUNTER);
    switch (command) {
    case CMD_REQUEST_VERSION:
        return FIRMWARE_VERSION;
    case CMD_REQUEST_REVISION:
        return FIRMWARE_REVISION;
    case CMD_REQUEST_TEMPO:
        return uint8_t(core.tempo_bpm);
    default:
        return 0;
    }
}

void data_port_byte(core_state& core, uint8_t byte) {
    if (core.uart) {
        uart_byte(core, byte);
        return;
    }
    if (core.value_command) {
        uint8_t command = *core.value_command;
        core.value_command.reset();
        apply_value(core, command, byte);
        return;
    }
    if (core.direct != direct_stage::none && direct_byte(core, byte)) return;
    if (core.outstanding >= 0) {
        reply_byte(core, byte);
        return;
    }
    ++core.protocol_errors;
}

}  // namespace

command_outcome core_command(core_state& core, uint8_t command, const uint8_t* data,
                             size_t count, int64_t now_ns) {
    core_advance(core, now_ns);
    if (core.uart) {
        // In UART mode only the reset is taken, and nothing is acknowledged.
        if (command == CMD_RESET) reset(core);
        return {false, std::nullopt};
    }
    if (command != CMD_STOP_PLAY && command != CMD_START_PLAY) core.bare_halt = false;
    // A command ends a data phase that was still waiting for its bytes.
    core.value_command.reset();
    end_direct(core);

    command_outcome outcome;
    uint8_t group = command & GROUP_MASK;
    if (group == CMD_REQUEST_GROUP) {
        outcome.answer = request_answer(core, command);
    } else if (command >= CMD_WANT_TO_SEND && command <= CMD_WANT_TO_SEND_LAST) {
        start_direct(core, direct_stage::channel, command - CMD_WANT_TO_SEND, data, count);
    } else if (command == CMD_SEND_SYSTEM) {
        start_direct(core, direct_stage::system, 0, data, count);
    } else if (group == CMD_SET_VALUE_GROUP) {
        if (count == 0)
            core.value_command = command;
        else
            apply_value(core, command, data[0]);
    } else if (command >= CMD_TIMEBASE_48 && command <= CMD_TIMEBASE_192) {
        set_tick_length(core, core.tempo_bpm, core.relative_tempo,
                        uint32_t(command - CMD_TIMEBASE_BASE) * TIMEBASE_STEP);
    } else {
        switch (command) {
        case CMD_STOP_PLAY:
            stop_play(core);
            break;
        case CMD_START_PLAY:
            start_play(core);
            break;
        case CMD_NO_REALTIME:
            core.realtime_off = true;
            break;
        case CMD_ALL_THRU_OFF:
            core.all_thru_off = true;
            break;
        case CMD_EXCLUSIVE_THRU:
        case CMD_EXCLUSIVE_THRU_ALT:
            core.exclusive_thru = true;
            break;
        case CMD_THRU_OFF:
            core.thru = false;
            break;
        case CMD_THRU_ON:
            core.thru = true;
            break;
        case CMD_CLOCK_TO_HOST_OFF:
            core.clock_to_host = false;
            break;
        case CMD_CLOCK_TO_HOST_ON:
            clock_to_host_on(core);
            break;
        case CMD_UART_MODE:
            enter_uart(core);
            break;
        case CMD_RESET_RELATIVE_TEMPO:
            set_tick_length(core, core.tempo_bpm, RELATIVE_TEMPO_UNITY, core.timebase);
            break;
        case CMD_CLEAR_PLAY_COUNTERS:
            clear_play_counters(core);
            break;
        case CMD_CLEAR_PLAY_MAP:
            clear_play_map(core);
            break;
        case CMD_RESET:
            reset(core);
            break;
        default:
            break;  // acknowledged, no effect
        }
    }
    release_held_thru(core);
    return outcome;
}

void core_write(core_state& core, const uint8_t* bytes, size_t count, int64_t now_ns) {
    core_advance(core, now_ns);
    for (size_t i = 0; i < count; ++i) data_port_byte(core, bytes[i]);
    release_held_thru(core);
}

void core_midi_in(core_state& core, const uint8_t* bytes, size_t count, int64_t at_ns) {
    core_advance(core, at_ns);
    for (size_t i = 0; i < count; ++i) midi_in_byte(core, bytes[i], at_ns);
}

void core_advance(core_state& core, int64_t now_ns) {
    int64_t target = std::max(core.now_ns, now_ns);
    play_due(core, target);
    core.now_ns = target;
    release_held_thru(core);
}

std::optional<int64_t> core_next_due(const core_state& core) {
    if (!core.playing) return std::nullopt;
    std::optional<int64_t> next;
    for (const track_state& track : core.tracks) {
        if (track.event == track_event::none) continue;
        int64_t due_ns = tick_instant_ns(core, track, track.due_tick);
        if (!next || due_ns < *next) next = due_ns;
    }
    std::optional<int64_t> mark_ns = clock_mark_due(core);
    if (mark_ns && (!next || *mark_ns < *next)) next = mark_ns;
    return next;
}

void core_silence(core_state& core) { silence(core); }

uint8_t core_remaining_ticks(const core_state& core, int track) {
    if (track < 0 || track >= TRACK_COUNT) return 0;
    const track_state& state = core.tracks[track];
    if (state.event == track_event::none) return 0;
    // A frozen line was shifted at 0x05 so that the tick in progress is tick 0.
    int64_t elapsed = 0;
    if (!state.frozen) {
        elapsed = int64_t(floor_div(elapsed_scaled(core, state, core.now_ns), TICK_SCALE));
        // Tick instants are rounded to whole nanoseconds: at the instant of a tick that was
        // rounded down, the exact count is still just below that tick.
        if (tick_instant_ns(core, state, elapsed + 1) <= core.now_ns) ++elapsed;
    }
    return uint8_t(std::clamp<int64_t>(state.due_tick - elapsed, 0, UINT8_MAX));
}

}  // namespace mpu401
