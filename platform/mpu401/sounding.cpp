#include "platform/mpu401/sounding.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace mpu401 {
namespace {

constexpr uint8_t STATUS_BIT = 0x80;
constexpr uint8_t KIND_MASK = 0xF0;
constexpr uint8_t CHANNEL_BITS = 0x0F;
constexpr uint8_t STATUS_NOTE_OFF = 0x80;
constexpr uint8_t STATUS_NOTE_ON = 0x90;
constexpr uint8_t STATUS_CONTROLLER = 0xB0;
constexpr uint8_t STATUS_SYSEX = 0xF0;
constexpr uint8_t STATUS_SYSEX_END = 0xF7;
constexpr uint8_t STATUS_SYSTEM_RESET = 0xFF;

constexpr uint8_t CC_SUSTAIN = 64;
constexpr uint8_t CC_SOSTENUTO = 66;
constexpr uint8_t CC_ALL_SOUND_OFF = 120;
constexpr uint8_t CC_RESET_CONTROLLERS = 121;
constexpr uint8_t CC_ALL_NOTES_OFF = 123;  // 124..127 (omni, mono, poly) end the notes too
constexpr uint8_t PEDAL_DOWN_VALUE = 64;

// General MIDI (and GM2) System On, F0 7E <device> 09 01|03 ... F7: FluidSynth resets on
// these when they name all devices or its own (0), whatever follows; not on the GS or XG
// resets.
constexpr uint8_t SYSEX_UNIVERSAL = 0x7E;
constexpr uint8_t SYSEX_ALL_DEVICES = 0x7F;
constexpr uint8_t SYSEX_SYNTH_DEVICE = 0x00;
constexpr uint8_t SYSEX_GENERAL_MIDI = 0x09;
constexpr uint8_t GM_SYSTEM_ON = 0x01;
constexpr uint8_t GM2_SYSTEM_ON = 0x03;

uint16_t channel_bit(int channel) { return uint16_t(1u << channel); }

// Sets key's byte from what holds it now; true when it changed.
bool show(sounding_state& state, int key) {
    const uint16_t sounding = state.held[key] | state.sustained[key] | state.kept[key];
    uint8_t value = 0;
    if (sounding != 0) {
        int last = -1;
        for (int channel = 0; channel < CHANNEL_COUNT; ++channel) {
            if (!(sounding & channel_bit(channel))) continue;
            if (last < 0 || state.struck[key][channel] > state.struck[key][last]) last = channel;
        }
        value = uint8_t(last) | (state.held[key] ? SOUNDING_HELD : SOUNDING_PEDAL);
    }
    if (value == state.keys[key]) return false;
    state.keys[key] = value;
    ++state.changes;
    return true;
}

bool show_all(sounding_state& state) {
    bool changed = false;
    for (int key = 0; key < KEY_COUNT; ++key) changed |= show(state, key);
    return changed;
}

// A key held when the sostenuto pedal went down stays caught until it comes up, restruck
// or not: FluidSynth keeps the first voice and lets only the new one go at its note-off.
bool strike(sounding_state& state, int channel, int key) {
    const uint16_t bit = channel_bit(channel);
    state.held[key] |= bit;
    state.sustained[key] &= uint16_t(~bit);
    state.kept[key] &= uint16_t(~bit);
    state.struck[key][channel] = ++state.strikes;
    return show(state, key);
}

// Which pedal holds a released note is settled at its note-off: the sostenuto pedal if it
// caught the note, else the sustain pedal if it is down. Pressing the sustain pedal later
// does not take over a note the sostenuto pedal lets go.
void release(sounding_state& state, int channel, int key) {
    const uint16_t bit = channel_bit(channel);
    if (!(state.held[key] & bit)) return;
    state.held[key] &= uint16_t(~bit);
    if (state.caught[key] & bit)
        state.kept[key] |= bit;
    else if (state.pedals & bit)
        state.sustained[key] |= bit;
}

bool release_all(sounding_state& state, int channel) {
    for (int key = 0; key < KEY_COUNT; ++key) release(state, channel, key);
    return show_all(state);
}

void clear_channel(std::array<uint16_t, KEY_COUNT>& keys, int channel) {
    for (uint16_t& bits : keys) bits &= uint16_t(~channel_bit(channel));
}

bool lift_pedal(sounding_state& state, int channel) {
    state.pedals &= uint16_t(~channel_bit(channel));
    clear_channel(state.sustained, channel);
    return show_all(state);
}

// Catches the notes held now; pressed again while down, it catches those held then too.
void press_sostenuto(sounding_state& state, int channel) {
    for (int key = 0; key < KEY_COUNT; ++key) state.caught[key] |= state.held[key] & channel_bit(channel);
}

bool lift_sostenuto(sounding_state& state, int channel) {
    clear_channel(state.caught, channel);
    clear_channel(state.kept, channel);
    return show_all(state);
}

bool silence_channel(sounding_state& state, int channel) {
    clear_channel(state.held, channel);
    clear_channel(state.sustained, channel);
    clear_channel(state.kept, channel);
    clear_channel(state.caught, channel);
    return show_all(state);
}

bool reset_all(sounding_state& state) {
    state.held.fill(0);
    state.sustained.fill(0);
    state.kept.fill(0);
    state.caught.fill(0);
    state.pedals = 0;
    return show_all(state);
}

bool controller(sounding_state& state, int channel, uint8_t number, uint8_t value) {
    if (number == CC_SUSTAIN) {
        if (value < PEDAL_DOWN_VALUE) return lift_pedal(state, channel);
        state.pedals |= channel_bit(channel);
        return false;
    }
    if (number == CC_SOSTENUTO) {
        if (value < PEDAL_DOWN_VALUE) return lift_sostenuto(state, channel);
        press_sostenuto(state, channel);
        return false;
    }
    if (number == CC_ALL_SOUND_OFF) return silence_channel(state, channel);
    if (number == CC_RESET_CONTROLLERS) {
        const bool lifted = lift_pedal(state, channel);
        return lift_sostenuto(state, channel) || lifted;
    }
    if (number >= CC_ALL_NOTES_OFF) return release_all(state, channel);
    return false;
}

// data holds the bytes after the status (running status: the whole message).
bool channel_message(sounding_state& state, uint8_t status, const uint8_t* data, size_t count) {
    const int channel = status & CHANNEL_BITS;
    const uint8_t kind = status & KIND_MASK;
    if (count < 1 || data[0] >= KEY_COUNT) return false;
    if (kind == STATUS_NOTE_OFF || (kind == STATUS_NOTE_ON && count >= 2 && data[1] == 0)) {
        release(state, channel, data[0]);
        return show(state, data[0]);
    }
    if (count < 2) return false;
    if (kind == STATUS_NOTE_ON) return strike(state, channel, data[0]);
    if (kind == STATUS_CONTROLLER) return controller(state, channel, data[0], data[1]);
    return false;
}

// A system exclusive, or a part of one; it acts once its 0xF7 has come.
bool sysex_part(sounding_state& state, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (state.sysex_length < state.sysex_start.size()) state.sysex_start[state.sysex_length] = bytes[i];
        ++state.sysex_length;
    }
    if (count == 0 || bytes[count - 1] != STATUS_SYSEX_END) return false;
    state.in_sysex = false;
    const auto& start = state.sysex_start;
    const bool system_on = state.sysex_length >= start.size() && start[1] == SYSEX_UNIVERSAL &&
                           (start[2] == SYSEX_ALL_DEVICES || start[2] == SYSEX_SYNTH_DEVICE) &&
                           start[3] == SYSEX_GENERAL_MIDI &&
                           (start[4] == GM_SYSTEM_ON || start[4] == GM2_SYSTEM_ON);
    return system_on && reset_all(state);
}

}  // namespace

bool sounding_hear(sounding_state& state, const midi_bytes& message) {
    if (message.empty()) return false;
    const uint8_t first = message[0];
    if (!(first & STATUS_BIT)) {
        if (state.in_sysex) return sysex_part(state, message.data(), message.size());
        if (state.running_status == 0) return false;
        return channel_message(state, state.running_status, message.data(), message.size());
    }
    if (first == STATUS_SYSEX) {
        state.in_sysex = true;
        state.sysex_length = 0;
        return sysex_part(state, message.data(), message.size());
    }
    if (first == STATUS_SYSTEM_RESET) return reset_all(state);
    if (first > STATUS_SYSEX) return false;  // nothing else of the system's sounds
    state.running_status = first;
    return channel_message(state, first, message.data() + 1, message.size() - 1);
}

sounding_board::sounding_board() { writer_heard_ns_.fill(INT64_MIN); }

void sounding_board::post(const sounding_keys& keys, uint32_t changes, int64_t heard_ns,
                          int64_t now_ns) {
    const auto slot = [](uint32_t index) { return index % SOUNDING_BOARD_STATES; };
    uint32_t first = writer_first_;
    uint32_t count = writer_count_;
    while (count > 1 && writer_heard_ns_[slot(first + 1)] <= now_ns) {
        ++first;
        --count;
    }
    uint32_t last = slot(first + count - 1);
    heard_ns = std::max(heard_ns, writer_heard_ns_[last]);
    if (writer_heard_ns_[last] != heard_ns) {
        if (count == SOUNDING_BOARD_STATES) {
            ++first;
            --count;
        }
        last = slot(first + count);
        ++count;
    }
    std::array<uint64_t, WORDS> words;
    std::memcpy(words.data(), keys.data(), sizeof(words));

    const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    state& written = states_[last];
    written.heard_ns.store(heard_ns, std::memory_order_relaxed);
    written.changes.store(changes, std::memory_order_relaxed);
    for (size_t i = 0; i < WORDS; ++i) written.keys[i].store(words[i], std::memory_order_relaxed);
    first_.store(first, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);

    writer_first_ = first;
    writer_count_ = count;
    writer_heard_ns_[last] = heard_ns;
}

sounding_view sounding_board::read(int64_t as_of_ns) const {
    sounding_view view;
    std::array<uint64_t, WORDS> words;
    for (;;) {
        const uint64_t sequence = sequence_.load(std::memory_order_acquire);
        if (sequence & 1) {
            std::this_thread::yield();  // the writer may have been preempted mid-post
            continue;
        }
        const uint32_t first = first_.load(std::memory_order_relaxed);
        // Bounded even when torn: such a read is retried below.
        const uint32_t count = std::clamp<uint32_t>(count_.load(std::memory_order_relaxed), 1,
                                                    SOUNDING_BOARD_STATES);
        uint32_t pick = first % SOUNDING_BOARD_STATES;
        for (uint32_t k = 1; k < count; ++k) {
            const uint32_t index = (first + k) % SOUNDING_BOARD_STATES;
            if (states_[index].heard_ns.load(std::memory_order_relaxed) > as_of_ns) break;
            pick = index;
        }
        const state& shown = states_[pick];
        view.heard_ns = shown.heard_ns.load(std::memory_order_relaxed);
        view.changes = shown.changes.load(std::memory_order_relaxed);
        for (size_t i = 0; i < WORDS; ++i) words[i] = shown.keys[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == sequence) break;
    }
    std::memcpy(view.keys.data(), words.data(), sizeof(words));
    return view;
}

}  // namespace mpu401
