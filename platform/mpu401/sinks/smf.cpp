// smf:PATH, a format 0 Standard MIDI File of what left MIDI OUT. Division 1000 at a tempo
// of 1000 us per quarter note makes one tick one microsecond, so each message keeps its
// device-time stamp (to the microsecond) for any decoder. The track is built in memory and
// the file written at close, through a temporary beside PATH renamed over it
// (os::replace_file): a reader never sees a torn file, and a program killed before close
// leaves PATH as it was. A recording (smf.h) is the same capture keeping its file written.

#include "platform/mpu401/sinks/smf.h"
#include "platform/os/replace_file.h"

#include <array>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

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
constexpr uint8_t STATUS_NOTE_OFF = 0x80;
constexpr uint8_t STATUS_NOTE_ON = 0x90;
constexpr uint8_t STATUS_CONTROLLER = 0xB0;
constexpr uint8_t STATUS_KIND_MASK = 0xF0;
constexpr uint8_t CHANNEL_MASK = 0x0F;
constexpr uint8_t CONTROLLER_ALL_SOUND_OFF = 120;
constexpr uint8_t CONTROLLER_RESET_ALL = 121;
constexpr uint8_t CONTROLLER_ALL_NOTES_OFF = 123;
constexpr uint8_t PEDAL_DOWN = 64;
constexpr std::array<uint8_t, 3> PEDALS = {64, 66, 67};  // sustain, sostenuto, soft
constexpr int CHANNELS = 16;
constexpr int KEYS = 128;
constexpr uint8_t END_OF_TRACK[] = {0x00, STATUS_META, META_END_OF_TRACK, 0x00};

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

std::vector<uint8_t> file_header(size_t track_bytes) {
    std::vector<uint8_t> header = {'M', 'T', 'h', 'd'};
    put_be(header, 6, 4);
    put_be(header, 0, 2);  // format 0
    put_be(header, 1, 2);  // one track
    put_be(header, SMF_DIVISION, 2);
    header.insert(header.end(), {'M', 'T', 'r', 'k'});
    put_be(header, static_cast<uint32_t>(track_bytes), 4);
    return header;
}

// The whole file through a temporary renamed over path. Without to_disk the rename does not
// wait for the disk: a kill of the program loses nothing the kernel has, and a recording
// rewritten every second should not cost a disk flush each time.
bool write_file(const std::string& path, const std::vector<uint8_t>& track,
                const uint8_t* tail, size_t tail_bytes, bool to_disk, std::string& error) {
    os::replace_file file;
    if (!file.open(path, error)) return false;
    const std::vector<uint8_t> header = file_header(track.size() + tail_bytes);
    if (!os::write_all(file.fd(), header.data(), header.size()) ||
        !os::write_all(file.fd(), track.data(), track.size()) ||
        !os::write_all(file.fd(), tail, tail_bytes)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return file.commit(error, to_disk);
}

struct smf_sink : sink {
    std::string path;
    os::replace_file file;  // dropped without close: PATH stays as it was
    std::vector<uint8_t> track;
    int64_t last_tick = 0;
    int64_t end_tick = 0;
    bool closed = false;
    std::atomic<bool> discarded{false};  // nothing played: PATH stays as it was

    // A recording's own state (smf.h).
    bool recording = false;
    std::optional<int64_t> origin_ns;  // tick 0: the first advance
    std::array<std::array<uint8_t, KEYS>, CHANNELS> notes_on{};  // note-ons not yet ended
    std::array<std::array<bool, PEDALS.size()>, CHANNELS> pedals_down{};
    std::string failure;  // the first failed write (under lock)
    // The keeper rewrites the file from kept, a copy of track that it extends by what was
    // added since its last write: a second's worth of copying, not the whole track.
    mutable std::mutex lock;  // track (the keeper reads it), failure, stopping
    std::condition_variable wake_keeper;
    bool stopping = false;
    std::vector<uint8_t> kept;
    std::thread keeper;

    smf_sink() {
        // Tempo meta at time 0: 1000 us per quarter note.
        track = {0x00, STATUS_META, META_TEMPO, 0x03};
        put_be(track, SMF_TEMPO_US_PER_QUARTER, 3);
    }

    ~smf_sink() override { stop_keeper(); }

    bool writes_file() const override { return true; }

    int64_t tick_at(int64_t due_ns) const { return tick_of(due_ns - origin_ns.value_or(0)); }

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

    // Follows the notes and pedals of a recording; false for a note-off of a note struck
    // before the recording began.
    bool follow(const std::vector<uint8_t>& bytes) {
        if (bytes.size() < 3) return true;
        const uint8_t kind = bytes[0] & STATUS_KIND_MASK;
        const int channel = bytes[0] & CHANNEL_MASK;
        const uint8_t key = bytes[1] & 0x7F;
        if (kind == STATUS_NOTE_ON && bytes[2] != 0) {
            if (notes_on[channel][key] < UINT8_MAX) ++notes_on[channel][key];
        } else if (kind == STATUS_NOTE_OFF || kind == STATUS_NOTE_ON) {
            if (notes_on[channel][key] == 0) return false;
            --notes_on[channel][key];
        } else if (kind == STATUS_CONTROLLER) {
            if (key == CONTROLLER_ALL_SOUND_OFF || key == CONTROLLER_ALL_NOTES_OFF)
                notes_on[channel].fill(0);
            if (key == CONTROLLER_RESET_ALL) pedals_down[channel].fill(false);
            for (size_t i = 0; i < PEDALS.size(); ++i) {
                if (key == PEDALS[i]) pedals_down[channel][i] = bytes[2] >= PEDAL_DOWN;
            }
        }
        return true;
    }

    void put(int64_t tick, const std::vector<uint8_t>& bytes) {
        put_delta_to(tick);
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

    void send(const midi_message& message) override {
        const auto& bytes = message.bytes;
        if (bytes.empty()) return;
        std::lock_guard guard(lock);
        if (recording && !follow(bytes)) return;
        put(tick_at(message.due_ns), bytes);
    }

    void advance(int64_t now_ns) override {
        if (recording && !origin_ns) origin_ns = now_ns;
        end_tick = std::max(end_tick, tick_at(now_ns));
    }

    void discard() override { discarded.store(true); }

    // Rewrites the file whenever something was added, at most once per interval.
    void keep_written() {
        std::unique_lock guard(lock);
        for (;;) {
            wake_keeper.wait_for(guard, RECORDING_KEEP_INTERVAL, [this] { return stopping; });
            if (stopping) return;
            if (track.size() == kept.size()) continue;
            kept.insert(kept.end(), track.begin() + static_cast<ptrdiff_t>(kept.size()), track.end());
            guard.unlock();
            std::string error;
            const bool written = write_file(path, kept, END_OF_TRACK, sizeof END_OF_TRACK, false, error);
            guard.lock();
            if (!written && failure.empty()) {
                failure = "smf: " + error;
                report_sink_failure(*this, failure);
            }
        }
    }

    void stop_keeper() {
        {
            std::lock_guard guard(lock);
            stopping = true;
            wake_keeper.notify_all();
        }
        if (keeper.joinable()) keeper.join();
    }

    void close_recording() {
        stop_keeper();
        const int64_t stop_tick = std::max(end_tick, last_tick);
        for (int channel = 0; channel < CHANNELS; ++channel) {
            for (int key = 0; key < KEYS; ++key) {
                for (int left = notes_on[channel][key]; left > 0; --left) {
                    put(stop_tick, {static_cast<uint8_t>(STATUS_NOTE_OFF | channel),
                                    static_cast<uint8_t>(key), 0});
                }
            }
            for (size_t i = 0; i < PEDALS.size(); ++i) {
                if (pedals_down[channel][i])
                    put(stop_tick, {static_cast<uint8_t>(STATUS_CONTROLLER | channel), PEDALS[i], 0});
            }
        }
        put_delta_to(stop_tick);
        track.insert(track.end(), {STATUS_META, META_END_OF_TRACK, 0x00});
        std::string error;
        if (!write_file(path, track, nullptr, 0, true, error)) {
            if (failure.empty()) failure = "smf: " + error;
            report_sink_failure(*this, "smf: " + error);
        }
    }

    void close() override {
        if (closed) return;
        closed = true;
        if (recording) {
            close_recording();
            return;
        }
        if (discarded.load()) {
            file.abandon();
            return;
        }
        put_delta_to(std::max(end_tick, last_tick));
        track.insert(track.end(), {STATUS_META, META_END_OF_TRACK, 0x00});

        const std::vector<uint8_t> header = file_header(track.size());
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

std::unique_ptr<sink> open_recording(const std::string& path, bool replace,
                                     recording_refusal& refusal, std::string& error) {
    refusal = recording_refusal::cannot_write;
    if (path.empty()) {
        error = "no file name given";
        return nullptr;
    }
    // stat follows links: a link to an existing file is that file; what is not a regular
    // file is for replace_file to refuse, whatever replace says.
    struct stat status {};
    if (!replace && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        refusal = recording_refusal::exists;
        error = path + " exists already";
        return nullptr;
    }
    auto recording = std::make_unique<smf_sink>();
    recording->path = path;
    recording->recording = true;
    if (!write_file(path, recording->track, END_OF_TRACK, sizeof END_OF_TRACK, false, error))
        return nullptr;
    recording->kept = recording->track;
    recording->keeper = std::thread([sink = recording.get()] { sink->keep_written(); });
    refusal = recording_refusal::none;
    return recording;
}

std::string recording_failure(const sink& recording) {
    const auto* capture = dynamic_cast<const smf_sink*>(&recording);
    if (!capture) return {};
    std::lock_guard guard(capture->lock);
    return capture->failure;
}

extern const sink_kind smf_sink_kind = {
    "smf", "smf:PATH",
    "a Standard MIDI File (format 0, 1 tick = 1 us) of what was played, written at close",
    open_smf, nullptr};

}  // namespace mpu401
