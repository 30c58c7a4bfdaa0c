// smf:PATH, a format 0 Standard MIDI File of what left MIDI OUT. Division 1000 at a tempo
// of 1000 us per quarter note makes one tick one microsecond, so each message keeps its
// device-time stamp (to the microsecond) for any decoder. The track is built in memory and
// the file written at close, through a temporary beside PATH renamed over it
// (os::replace_file): a reader never sees a torn file, and a program killed before close
// leaves PATH as it was.

#include "platform/mpu401/sink.h"
#include "platform/os/replace_file.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mpu401 {
namespace {

constexpr uint16_t SMF_DIVISION = 1000;
constexpr uint32_t SMF_TEMPO_US_PER_QUARTER = 1000;
constexpr int64_t NS_PER_TICK = 1000;
constexpr uint32_t MAX_DELTA_TICKS = 0x0FFFFFFF;  // largest variable-length quantity
constexpr uint8_t STATUS_SYSEX = 0xF0;
constexpr uint8_t STATUS_ESCAPE = 0xF7;
constexpr uint8_t STATUS_META = 0xFF;
constexpr uint8_t META_MARKER = 0x06;
constexpr uint8_t META_TEMPO = 0x51;
constexpr uint8_t META_END_OF_TRACK = 0x2F;
constexpr uint8_t STATUS_FIRST_CHANNEL = 0x80;

void put_varlen(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[4];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (count > 1) out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back((value >> shift) & 0xFF);
}

int64_t tick_of(int64_t due_ns) { return std::max<int64_t>(due_ns, 0) / NS_PER_TICK; }

struct smf_sink : sink {
    std::string path;
    os::replace_file file;  // dropped without close: PATH stays as it was
    std::vector<uint8_t> track;
    int64_t last_tick = 0;
    int64_t end_tick = 0;
    bool closed = false;
    std::atomic<bool> discarded{false};  // nothing played: PATH stays as it was

    smf_sink() {
        // Tempo meta at time 0: 1000 us per quarter note.
        track = {0x00, STATUS_META, META_TEMPO, 0x03};
        put_be(track, SMF_TEMPO_US_PER_QUARTER, 3);
    }

    bool writes_file() const override { return true; }

    // Deltas come from absolute ticks, so per-message rounding never accumulates. A gap
    // beyond the largest delta is bridged by empty marker events.
    void put_delta_to(int64_t tick) {
        int64_t delta = std::max<int64_t>(tick - last_tick, 0);
        while (delta > MAX_DELTA_TICKS) {
            put_varlen(track, MAX_DELTA_TICKS);
            track.insert(track.end(), {STATUS_META, META_MARKER, 0x00});
            delta -= MAX_DELTA_TICKS;
        }
        put_varlen(track, static_cast<uint32_t>(delta));
        last_tick = std::max(last_tick, tick);
    }

    void send(const midi_message& message) override {
        const auto& bytes = message.bytes;
        if (bytes.empty()) return;
        put_delta_to(tick_of(message.due_ns));
        if (bytes[0] == STATUS_SYSEX) {
            track.push_back(STATUS_SYSEX);
            put_varlen(track, static_cast<uint32_t>(bytes.size() - 1));
            track.insert(track.end(), bytes.begin() + 1, bytes.end());
        } else if (bytes[0] > STATUS_SYSEX || bytes[0] < STATUS_FIRST_CHANNEL) {
            // System common and real-time bytes, and the later parts of a system exclusive
            // (they begin with a data byte), have no event form of their own: escaped.
            track.push_back(STATUS_ESCAPE);
            put_varlen(track, static_cast<uint32_t>(bytes.size()));
            track.insert(track.end(), bytes.begin(), bytes.end());
        } else {
            track.insert(track.end(), bytes.begin(), bytes.end());
        }
    }

    void advance(int64_t now_ns) override { end_tick = std::max(end_tick, tick_of(now_ns)); }

    void discard() override { discarded.store(true); }

    void close() override {
        if (closed) return;
        closed = true;
        if (discarded.load()) {
            file.abandon();
            return;
        }
        put_delta_to(std::max(end_tick, last_tick));
        track.insert(track.end(), {STATUS_META, META_END_OF_TRACK, 0x00});

        std::vector<uint8_t> header = {'M', 'T', 'h', 'd'};
        put_be(header, 6, 4);
        put_be(header, 0, 2);  // format 0
        put_be(header, 1, 2);  // one track
        put_be(header, SMF_DIVISION, 2);
        header.insert(header.end(), {'M', 'T', 'r', 'k'});
        put_be(header, static_cast<uint32_t>(track.size()), 4);

        std::string error;
        if (!os::write_all(file.fd(), header.data(), header.size()) ||
            !os::write_all(file.fd(), track.data(), track.size())) {
            report_sink_failure(*this, "smf: cannot write " + path + ": " + std::strerror(errno));
            file.abandon();
        } else if (!file.commit(error)) {
            report_sink_failure(*this, "smf: " + error);
        }
    }
};

std::unique_ptr<sink> open_smf(const std::string& argument, const sink_context&,
                               std::string& error) {
    if (argument.empty()) {
        error = "smf needs a file: smf:PATH";
        return nullptr;
    }
    auto capture = std::make_unique<smf_sink>();
    capture->path = argument;
    if (!capture->file.open(argument, error)) return nullptr;
    return capture;
}

}  // namespace

extern const sink_kind smf_sink_kind = {
    "smf", "smf:PATH",
    "a Standard MIDI File (format 0, 1 tick = 1 us) of what was played, written at close",
    open_smf, nullptr};

}  // namespace mpu401
