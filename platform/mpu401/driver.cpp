#include "platform/mpu401/driver.h"

#include "platform/mpu401/channel_state.h"
#include "platform/mpu401/config.h"
#include "platform/mpu401/device_core.h"
#include "platform/mpu401/sink_feed.h"
#include "platform/mpu401/sink_set.h"
#include "platform/mpu401/sounding.h"
#include "platform/mpu401/source.h"
#include "platform/mpu401/report.h"
#include "platform/mpu401/sinks/fluid_synth.h"
#include "platform/mpu401/sinks/port_silence.h"
#include "platform/mpu401/sinks/smf.h"
#include "platform/os/device.h"
#include "platform/os/monotonic.h"

#include <array>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <utility>

namespace mpu401 {
namespace {

using steady = std::chrono::steady_clock;

constexpr const char* DEVICE_NAME = "MPU401";
constexpr const char* CONFIG_VARIABLE = "TARNELIO_MIDI_OUT";
constexpr char INFO_SIGNATURE[4] = {'T', 'M', 'P', 'U'};
constexpr uint16_t DRIVER_VERSION = 0x0100;
constexpr uint8_t INFO_CLOCK_REAL = 0;
constexpr uint8_t INFO_CLOCK_VIRTUAL = 1;

constexpr USHORT READ_MODE_PENDING = 0;  // a read returns what is there
constexpr USHORT READ_MODE_WAIT = 1;     // a read waits for a byte up to the read wait

constexpr ULONG MAX_COMMAND = 0xFF;
constexpr ULONG COUNT_PACKET_BYTES = 2;
constexpr ULONG MODE_PACKET_BYTES = 2;
constexpr ULONG VALUE_PACKET_BYTES = 4;
constexpr ULONG TRACK_PACKET_BYTES = 1;
constexpr uint16_t MAX_GAIN_MILLI = 10'000;

// The command groups by their high nibble.
constexpr uint8_t GROUP_MASK = 0xF0;
constexpr uint8_t GROUP_REQUEST = 0xA0;       // answer one byte
constexpr uint8_t GROUP_WANT_TO_SEND = 0xD0;  // any number of data bytes
constexpr uint8_t GROUP_DATA = 0xE0;          // exactly one data byte

// How often outputs that have gone, or never opened, are looked for again.
constexpr auto OUTPUT_RECHECK = std::chrono::seconds(1);

// The sinks whose far end can come and go: only these are looked for again (a synth that
// cannot open its audio output would only fail again, at some cost, every time).
bool is_port_sink(const std::string& name) {
    return name == "rawmidi" || name == "jack" || name == "alsa";
}

steady::time_point instant_of(int64_t monotonic) {
    return steady::time_point(std::chrono::nanoseconds(monotonic));
}

// Test-only faults, taken by the next operation of their kind.
struct fault_table {
    std::mutex lock;
    std::array<APIRET, 3> pending{};
};

fault_table& faults() {
    static fault_table table;
    return table;
}

APIRET take_fault(fault_point point) {
    fault_table& table = faults();
    std::lock_guard guard(table.lock);
    return std::exchange(table.pending[static_cast<size_t>(point)], NO_ERROR);
}

std::atomic<bool> device_open{false};

class mpu_device;

// Where the MIDI IN source delivers: the device once it exists. The source starts before
// the device (so a source that cannot open fails the open before any sink is fed) and stops
// before the device goes; what comes in between is not for any device.
struct midi_in_gate {
    std::atomic<mpu_device*> device{nullptr};
};

// The open device, for cut_short from another thread (a stop signal's).
struct live_device {
    std::mutex lock;
    mpu_device* device = nullptr;
    bool cut = false;  // cut_short came during this open
};

live_device& live() {
    static auto* current = new live_device;
    return *current;
}

bool has_packet(const void* packet, ULONG max_length) { return packet != nullptr || max_length != 0; }

// A request's answer: rc, with the reason a user can read in the data packet when it failed
// (cut to the packet, with its terminating zero).
APIRET answer_with_reason(APIRET rc, const std::string& reason, void* data, ULONG data_max, ULONG* data_len) {
    if (data_len) *data_len = 0;
    if (rc != NO_ERROR && data != nullptr && data_max > 0) {
        const size_t length = std::min<size_t>(reason.size(), data_max - 1);
        std::memcpy(data, reason.data(), length);
        static_cast<char*>(data)[length] = '\0';
        if (data_len) *data_len = static_cast<ULONG>(length + 1);
    }
    return rc;
}

// The length of a packet the caller filled in: its length variable, or its maximum.
ULONG given_length(ULONG max_length, const ULONG* length) { return length ? *length : max_length; }

class mpu_device : public os::device {
public:
    mpu_device(driver_config config, int64_t open_instant_ns,
               std::vector<std::unique_ptr<sink_feed>> feeds, int64_t heard_after_ns,
               std::shared_ptr<midi_in_gate> gate, std::unique_ptr<source> midi_in_source);
    ~mpu_device() override;

    APIRET ioctl(ULONG category, ULONG function, void* params, ULONG params_max,
                 ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) override;
    APIRET read(void* buffer, ULONG count, ULONG* actual) override;
    APIRET write(const void* buffer, ULONG count, ULONG* actual) override;
    void cut_short();
    void discard();
    int64_t time_ns();
    int64_t sinks_reached_ns();
    void midi_in(const uint8_t* bytes, size_t count, int64_t monotonic_at_ns);

private:
    APIRET command(uint8_t command, void* params, ULONG params_max, ULONG* params_len,
                   void* data, ULONG data_max, ULONG* data_len);
    APIRET driver_request(ULONG function, void* params, ULONG params_max, ULONG* params_len,
                          void* data, ULONG data_max);
    APIRET recording_request(ULONG function, void* params, ULONG params_max, ULONG* params_len,
                             void* data, ULONG data_max, ULONG* data_len);
    void set_wake_semaphore(HEV hev);
    APIRET start_recording(const std::string& path, bool replace, std::string& reason);
    APIRET stop_recording(std::string& reason);
    APIRET sound_request(ULONG function, void* params, ULONG params_max, ULONG* params_len,
                         void* data, ULONG data_max, ULONG* data_len);
    APIRET set_sound(sound_settings wanted, std::string& reason);
    APIRET read_sound(sound_block& block, std::string& reason);
    sink_context context_for(const sound_settings* sound) const;
    APIRET outputs_request(ULONG function, void* params, ULONG params_max, ULONG* params_len,
                           void* data, ULONG data_max, ULONG* data_len);
    APIRET set_outputs(const output_set& wanted, std::string& reason);
    std::string read_outputs();
    void watch_outputs();
    void recheck_outputs();
    void add_feed(std::unique_ptr<sink_feed> feed, const sink_choice& choice);
    void update_watch();
    std::unique_ptr<sink> open_output(const sink_choice& choice, std::string& reason);
    std::unique_ptr<source> open_input(const source_choice& choice, std::string& reason);
    void read_sounding(sounding_block& block);

    int64_t device_now_ns() const;
    void step(int64_t now_ns);
    void publish();
    void input_done();
    void wait_for_byte(std::unique_lock<std::mutex>& lock);
    void run_clock();

    const driver_config config_;
    const int64_t open_instant_ns_;
    // Changed by set_sound, set_outputs and the watch under both lock_ and feeds_lock_; read
    // under either.
    std::vector<std::unique_ptr<sink_feed>> feeds_;
    std::mutex feeds_lock_;
    std::mutex sound_lock_;  // one change of sound or outputs at a time, taken before the others
    // Synths a switch replaced, closing on threads of their own: their tail may ring for a
    // second or two, which neither the new sound nor the caller waits for. Under sound_lock_.
    std::vector<std::thread> retiring_;
    // What each feed was opened from, beside feeds_ and under the same locks.
    std::vector<sink_choice> choices_;
    std::optional<source_choice> input_choice_;  // under sound_lock_
    // The sound last set (set_sound), for a synth added later; none: the configuration's.
    std::optional<sound_settings> sound_;  // under sound_lock_
    // Outputs asked for that are not there (they could not open, or their far end went):
    // looked for again every OUTPUT_RECHECK, and used again once they open.
    std::vector<sink_choice> missing_;  // under sound_lock_
    bool input_missing_ = false;        // under sound_lock_: input_choice_ is not open
    std::mutex watch_lock_;
    std::condition_variable watch_wake_;
    bool watch_ending_ = false;  // under watch_lock_
    bool watch_needed_ = false;  // under watch_lock_: something is missing or could go
    std::thread watch_thread_;
    // A recording started by request, fed as the feeds are (under lock_); recorder_ is its
    // sink, owned by the feed, for the reason of a failed write.
    std::unique_ptr<sink_feed> recording_;
    const sink* recorder_ = nullptr;
    std::mutex recording_lock_;  // one start or stop at a time, taken before lock_
    // How long after leaving MIDI OUT a message is heard (the slowest sink's latency).
    const int64_t heard_after_ns_;
    // What sounds: the state is the clock's (under lock_), the board is read without it.
    sounding_state sounding_;
    sounding_board sounding_board_;
    channel_state channels_;  // the clock's, under lock_

    std::mutex lock_;
    std::condition_variable host_bytes_ready_;  // readers: a byte, a wake-up
    std::condition_variable input_arrived_;     // clock thread: re-plan its next deadline
    core_state core_;
    std::vector<midi_message> handing_out_;  // what publish() is handing to the sinks
    int64_t advanced_ns_ = -1;  // device time last passed to the sinks' advance
    uint64_t input_serial_ = 0;
    std::optional<int64_t> clock_deadline_ns_;  // what the clock thread sleeps until; none: an input
    bool closing_ = false;
    USHORT read_mode_ = READ_MODE_WAIT;
    uint32_t read_wait_ms_;
    HEV wake_ = 0;
    os::listener_id wake_listener_ = 0;
    bool wake_posted_ = false;
    std::thread clock_thread_;
    std::shared_ptr<midi_in_gate> gate_;
    std::unique_ptr<source> source_;
};

mpu_device::mpu_device(driver_config config, int64_t open_instant_ns,
                       std::vector<std::unique_ptr<sink_feed>> feeds, int64_t heard_after_ns,
                       std::shared_ptr<midi_in_gate> gate, std::unique_ptr<source> midi_in_source)
    : config_(std::move(config)),
      open_instant_ns_(open_instant_ns),
      feeds_(std::move(feeds)),
      choices_(config_.sinks),
      input_choice_(config_.midi_in),
      heard_after_ns_(heard_after_ns),
      read_wait_ms_(config_.read_wait_ms),
      gate_(std::move(gate)),
      source_(std::move(midi_in_source)) {
    core_.send_realtime = config_.send_realtime;
    if (!config_.virtual_clock) clock_thread_ = std::thread([this] { run_clock(); });
    if (gate_) gate_->device.store(this);
    update_watch();
    watch_thread_ = std::thread([this] { watch_outputs(); });
}

mpu_device::~mpu_device() {
    {
        std::lock_guard guard(watch_lock_);
        watch_ending_ = true;
        watch_wake_.notify_all();
    }
    watch_thread_.join();
    source_.reset();  // no delivery from here on
    {
        std::lock_guard guard(lock_);
        closing_ = true;
        input_arrived_.notify_all();
    }
    if (clock_thread_.joinable()) clock_thread_.join();
    // Outside lock_: a post in flight may be waiting for it in the listener.
    if (wake_ != 0) os::remove_post_listener(wake_, wake_listener_);
    {
        std::lock_guard guard(lock_);
        step(device_now_ns());
        core_silence(core_);
        publish();
    }
    for (std::thread& closing : retiring_) closing.join();
    for (auto& feed : feeds_) feed->close();
    if (recording_) recording_->close();
    recording_.reset();
    {
        std::lock_guard guard(live().lock);
        live().device = nullptr;
    }
    feeds_.clear();
    device_open = false;
}

void mpu_device::cut_short() {
    std::lock_guard guard(feeds_lock_);
    for (auto& feed : feeds_) feed->cut_short();
}

void mpu_device::discard() {
    std::lock_guard guard(feeds_lock_);
    for (auto& feed : feeds_) feed->discard();
}

int64_t mpu_device::time_ns() {
    std::lock_guard guard(lock_);
    return device_now_ns();
}

int64_t mpu_device::sinks_reached_ns() {
    std::lock_guard guard(feeds_lock_);
    int64_t reached = INT64_MAX;
    for (const auto& feed : feeds_) reached = std::min(reached, feed->reached_ns());
    return feeds_.empty() ? -1 : reached;
}

// With the virtual clock, what comes in arrives at the device time of the moment.
void mpu_device::midi_in(const uint8_t* bytes, size_t count, int64_t monotonic_at_ns) {
    std::lock_guard guard(lock_);
    const int64_t at_ns =
        config_.virtual_clock ? core_.now_ns : monotonic_at_ns - open_instant_ns_;
    core_midi_in(core_, bytes, count, at_ns);
    input_done();
}

int64_t mpu_device::device_now_ns() const {
    if (config_.virtual_clock) return core_.now_ns;
    return os::monotonic_ns() - open_instant_ns_;
}

void mpu_device::step(int64_t now_ns) {
    core_advance(core_, now_ns);
    publish();
}

// Hands what left MIDI OUT to every sink, lets offline renderers follow device time, and
// wakes readers when the host has bytes.
void mpu_device::publish() {
    // Taken first: a producer killed while waiting for room (virtual clock) hands nothing twice.
    // The two vectors trade places, so neither allocates once it has grown.
    handing_out_.clear();
    handing_out_.swap(core_.midi_out);
    for (const midi_message& message : handing_out_) {
        if (sounding_hear(sounding_, message.bytes)) {
            sounding_board_.post(sounding_.keys, sounding_.changes,
                                 message.due_ns + heard_after_ns_, message.due_ns);
        }
        channel_state_hear(channels_, message.bytes);
        for (auto& feed : feeds_) feed->send(message);
        if (recording_) recording_->send(message);
    }
    // Real-time sinks keep time by their own clocks: they hear of device time at close only.
    if ((config_.virtual_clock || closing_) && core_.now_ns > advanced_ns_) {
        advanced_ns_ = core_.now_ns;
        for (auto& feed : feeds_) feed->advance(advanced_ns_);
        if (recording_) recording_->advance(advanced_ns_);
    }
    if (!core_.host_bytes.empty()) host_bytes_ready_.notify_all();
}

// The clock thread is woken only when the input brought something due before the instant
// it sleeps until.
void mpu_device::input_done() {
    publish();
    const std::optional<int64_t> due_ns = core_next_due(core_);
    if (due_ns && (!clock_deadline_ns_ || *due_ns < *clock_deadline_ns_)) {
        ++input_serial_;
        input_arrived_.notify_one();
    }
}

// Real-time clock: sleeps to the core's next due instant on an absolute deadline, or, when
// nothing counts, until an input arrives (an idle device wakes no thread).
void mpu_device::run_clock() {
    DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
    std::unique_lock lock(lock_);
    while (!closing_) {
        step(device_now_ns());
        const uint64_t serial = input_serial_;
        const auto input = [&] { return closing_ || input_serial_ != serial; };
        clock_deadline_ns_ = core_next_due(core_);
        // A due instant not after now would make a time-critical thread spin; the core has
        // just been advanced to now, so only an input can change anything then.
        if (clock_deadline_ns_ && *clock_deadline_ns_ > core_.now_ns) {
            input_arrived_.wait_until(lock, instant_of(open_instant_ns_ + *clock_deadline_ns_),
                                      input);
        } else {
            clock_deadline_ns_.reset();
            input_arrived_.wait(lock, input);
        }
    }
}

APIRET mpu_device::ioctl(ULONG category, ULONG function, void* params, ULONG params_max,
                         ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) {
    if (category == IOCTL_CATEGORY_COMMAND) {
        if (function > MAX_COMMAND) return ERROR_INVALID_PARAMETER;
        return command(static_cast<uint8_t>(function), params, params_max, params_len, data,
                       data_max, data_len);
    }
    if (category == IOCTL_CATEGORY_DRIVER &&
        (function == DRIVER_FN_RECORD_START || function == DRIVER_FN_RECORD_STOP)) {
        return recording_request(function, params, params_max, params_len, data, data_max, data_len);
    }
    if (category == IOCTL_CATEGORY_DRIVER &&
        (function == DRIVER_FN_SET_SOUND || function == DRIVER_FN_READ_SOUND)) {
        return sound_request(function, params, params_max, params_len, data, data_max, data_len);
    }
    if (category == IOCTL_CATEGORY_DRIVER &&
        (function == DRIVER_FN_SET_OUTPUTS || function == DRIVER_FN_READ_OUTPUTS)) {
        return outputs_request(function, params, params_max, params_len, data, data_max, data_len);
    }
    if (category == IOCTL_CATEGORY_DRIVER) {
        if (has_packet(data, data_max)) return MPU_ERROR_BUFFER_SIZE;
        return driver_request(function, params, params_max, params_len, data, data_max);
    }
    return ERROR_INVALID_PARAMETER;
}

APIRET mpu_device::command(uint8_t command, void* params, ULONG params_max, ULONG* params_len,
                           void* data, ULONG data_max, ULONG* data_len) {
    const uint8_t group = command & GROUP_MASK;
    const bool takes_data = group == GROUP_WANT_TO_SEND || group == GROUP_DATA;
    const bool any_packet = has_packet(params, params_max) || has_packet(data, data_max);
    size_t count = 0;
    if (group == GROUP_REQUEST) {
        if (has_packet(data, data_max) || params == nullptr || params_max < 1) {
            return MPU_ERROR_BUFFER_SIZE;
        }
    } else if (takes_data && any_packet) {
        if (data == nullptr || data_max < COUNT_PACKET_BYTES ||
            given_length(data_max, data_len) != COUNT_PACKET_BYTES) {
            return MPU_ERROR_BUFFER_SIZE;
        }
        const auto* count_bytes = static_cast<const uint8_t*>(data);
        count = count_bytes[0] | count_bytes[1] << 8;
        if (given_length(params_max, params_len) != count || count > params_max ||
            (count != 0 && params == nullptr)) {
            return MPU_ERROR_BUFFER_SIZE;
        }
    } else if (any_packet) {
        return MPU_ERROR_BUFFER_SIZE;
    }
    // 0xD0..0xDF may stand alone (the message follows by write); 0xE0..0xEF carry one byte.
    if (group == GROUP_DATA && count != 1) return MPU_ERROR_BUFFER_SIZE;

    std::lock_guard guard(lock_);
    if (const APIRET fault = take_fault(fault_point::command)) return fault;
    const auto* bytes = takes_data ? static_cast<const uint8_t*>(params) : nullptr;
    const command_outcome outcome = core_command(core_, command, bytes, count, device_now_ns());
    input_done();
    if (!outcome.acknowledged) return MPU_ERROR_NO_ACK;
    if (group == GROUP_REQUEST) {
        *static_cast<uint8_t*>(params) = outcome.answer.value_or(0);
        if (params_len) *params_len = 1;
    }
    return NO_ERROR;
}

APIRET mpu_device::driver_request(ULONG function, void* params, ULONG params_max,
                                  ULONG* params_len, void*, ULONG) {
    const ULONG length = given_length(params_max, params_len);
    const auto fits = [&](ULONG size) {
        return params != nullptr && params_max >= size && length == size;
    };
    if (function == DRIVER_FN_WAKE_SEMAPHORE) {
        if (!fits(VALUE_PACKET_BYTES)) return MPU_ERROR_BUFFER_SIZE;
        HEV hev = 0;
        std::memcpy(&hev, params, sizeof(hev));
        set_wake_semaphore(hev);
        return NO_ERROR;
    }
    if (function == DRIVER_FN_SOUNDING) {
        if (params == nullptr || params_max < sizeof(sounding_block)) return MPU_ERROR_BUFFER_SIZE;
        sounding_block block{};
        read_sounding(block);
        std::memcpy(params, &block, sizeof(block));
        if (params_len) *params_len = sizeof(block);
        return NO_ERROR;
    }
    std::lock_guard guard(lock_);
    switch (function) {
    case DRIVER_FN_INFO: {
        if (params == nullptr || params_max < sizeof(info_block)) return MPU_ERROR_BUFFER_SIZE;
        info_block info{};
        std::memcpy(info.signature, INFO_SIGNATURE, sizeof(info.signature));
        info.driver_version = DRIVER_VERSION;
        info.firmware = FIRMWARE_VERSION;
        info.revision = FIRMWARE_REVISION;
        info.clock_mode = config_.virtual_clock ? INFO_CLOCK_VIRTUAL : INFO_CLOCK_REAL;
        info.sink_count = static_cast<uint8_t>(feeds_.size());
        std::memcpy(params, &info, sizeof(info));
        if (params_len) *params_len = sizeof(info);
        return NO_ERROR;
    }
    case DRIVER_FN_MODE: {
        if (!fits(MODE_PACKET_BYTES)) return MPU_ERROR_BUFFER_SIZE;
        USHORT mode = 0;
        std::memcpy(&mode, params, sizeof(mode));
        if (mode != READ_MODE_PENDING && mode != READ_MODE_WAIT) return ERROR_INVALID_PARAMETER;
        read_mode_ = mode;
        return NO_ERROR;
    }
    case DRIVER_FN_TAKE_BACK: {
        if (!fits(TRACK_PACKET_BYTES)) return MPU_ERROR_BUFFER_SIZE;
        auto* byte = static_cast<uint8_t*>(params);
        if (*byte >= TRACK_COUNT) return ERROR_INVALID_PARAMETER;
        const int64_t now_ns = device_now_ns();
        const uint8_t request = static_cast<uint8_t>(CMD_REQUEST_PLAY_COUNTER + *byte);
        const command_outcome answered = core_command(core_, request, nullptr, 0, now_ns);
        core_command(core_, CMD_CLEAR_PLAY_COUNTERS, nullptr, 0, now_ns);
        input_done();
        *byte = answered.answer.value_or(0);
        return NO_ERROR;
    }
    case DRIVER_FN_READ_WAIT: {
        if (!fits(VALUE_PACKET_BYTES)) return MPU_ERROR_BUFFER_SIZE;
        uint32_t wait_ms = 0;
        std::memcpy(&wait_ms, params, sizeof(wait_ms));
        if (wait_ms > MAX_READ_WAIT_MS) return ERROR_INVALID_PARAMETER;
        read_wait_ms_ = wait_ms;
        return NO_ERROR;
    }
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// The listener takes lock_ on the posting thread, and removing a listener waits for a call
// in progress: so listeners are added and removed without holding lock_.
void mpu_device::set_wake_semaphore(HEV hev) {
    HEV old_hev = 0;
    os::listener_id old_listener = 0;
    {
        std::lock_guard guard(lock_);
        old_hev = std::exchange(wake_, 0);
        old_listener = wake_listener_;
    }
    if (old_hev != 0) os::remove_post_listener(old_hev, old_listener);
    os::listener_id listener = 0;
    if (hev != 0) {
        listener = os::add_post_listener(hev, [this] {
            std::lock_guard guard(lock_);
            wake_posted_ = true;
            host_bytes_ready_.notify_all();
        });
    }
    std::lock_guard guard(lock_);
    wake_ = hev;
    wake_listener_ = listener;
}

APIRET mpu_device::recording_request(ULONG function, void* params, ULONG params_max,
                                     ULONG* params_len, void* data, ULONG data_max,
                                     ULONG* data_len) {
    std::string reason;
    APIRET rc = NO_ERROR;
    if (function == DRIVER_FN_RECORD_START) {
        const ULONG length = given_length(params_max, params_len);
        if (params == nullptr || length < 1 || length > params_max) return MPU_ERROR_BUFFER_SIZE;
        const auto* bytes = static_cast<const char*>(params);
        std::string path(bytes + 1, length - 1);
        path.resize(std::strlen(path.c_str()));  // a terminating zero may come with it
        rc = start_recording(path, (bytes[0] & RECORD_REPLACE) != 0, reason);
    } else {
        if (has_packet(params, params_max)) return MPU_ERROR_BUFFER_SIZE;
        rc = stop_recording(reason);
    }
    return answer_with_reason(rc, reason, data, data_max, data_len);
}

// The file is opened and first written outside lock_: the clock never waits for a disk.
APIRET mpu_device::start_recording(const std::string& path, bool replace, std::string& reason) {
    std::lock_guard one_at_a_time(recording_lock_);
    {
        std::lock_guard guard(lock_);
        if (recording_) {
            reason = "a recording is running already";
            return MPU_ERROR_RECORDING;
        }
    }
    recording_refusal refusal = recording_refusal::none;
    std::unique_ptr<sink> recorder = open_recording(path, replace, refusal, reason);
    if (!recorder) {
        return refusal == recording_refusal::exists ? MPU_ERROR_FILE_EXISTS : MPU_ERROR_CANNOT_RECORD;
    }
    const sink* recorder_sink = recorder.get();
    auto feed = std::make_unique<sink_feed>(std::move(recorder), "recording", config_.virtual_clock);
    std::lock_guard guard(lock_);
    // What fell due before the request leaves first, for the open's sinks alone; the
    // recording's tick 0 is this instant.
    const int64_t now_ns = device_now_ns();
    step(now_ns);
    feed->advance(now_ns);
    recording_ = std::move(feed);
    recorder_ = recorder_sink;
    return NO_ERROR;
}

APIRET mpu_device::stop_recording(std::string& reason) {
    std::lock_guard one_at_a_time(recording_lock_);
    std::unique_ptr<sink_feed> feed;
    const sink* recorder_sink = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!recording_) {
            reason = "no recording is running";
            return MPU_ERROR_NOT_RECORDING;
        }
        const int64_t now_ns = device_now_ns();
        step(now_ns);
        recording_->advance(now_ns);
        feed = std::move(recording_);
        recorder_sink = std::exchange(recorder_, nullptr);
    }
    // The last write and its flush to disk, outside lock_.
    feed->close();
    reason = recording_failure(*recorder_sink);
    return reason.empty() ? NO_ERROR : MPU_ERROR_CANNOT_RECORD;
}

APIRET mpu_device::sound_request(ULONG function, void* params, ULONG params_max,
                                 ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) {
    if (params == nullptr || params_max < sizeof(sound_block)) return MPU_ERROR_BUFFER_SIZE;
    std::string reason;
    APIRET rc = NO_ERROR;
    auto* block = static_cast<sound_block*>(params);
    if (function == DRIVER_FN_READ_SOUND) {
        rc = read_sound(*block, reason);
        if (rc == NO_ERROR && params_len) *params_len = sizeof(sound_block);
    } else {
        if (given_length(params_max, params_len) != sizeof(sound_block)) return MPU_ERROR_BUFFER_SIZE;
        const auto ends = [](const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; };
        if (block->gain_milli > MAX_GAIN_MILLI || block->reverb > 1 || block->chorus > 1 ||
            !ends(block->audio, sizeof block->audio) || !ends(block->soundfont, sizeof block->soundfont))
            return ERROR_INVALID_PARAMETER;
        sound_settings wanted{block->soundfont, block->gain_milli / 1000.0, block->reverb != 0,
                              block->chorus != 0, block->audio};
        rc = set_sound(std::move(wanted), reason);
    }
    return answer_with_reason(rc, reason, data, data_max, data_len);
}

APIRET mpu_device::read_sound(sound_block& block, std::string& reason) {
    std::lock_guard one_at_a_time(sound_lock_);
    std::lock_guard guard(feeds_lock_);
    for (auto& feed : feeds_) {
        sound_settings in_use;
        if (!feed->target().sound(in_use)) continue;
        block = sound_block{};
        block.gain_milli = static_cast<uint16_t>(std::lround(in_use.gain * 1000.0));
        block.reverb = in_use.reverb ? 1 : 0;
        block.chorus = in_use.chorus ? 1 : 0;
        in_use.audio.copy(block.audio, sizeof block.audio - 1);
        in_use.soundfont.copy(block.soundfont, sizeof block.soundfont - 1);
        return NO_ERROR;
    }
    reason = "no synth plays MIDI OUT";
    return MPU_ERROR_NO_SYNTH;
}

// The new synth opens and loads while the old one plays on; the switch itself is one step
// of the clock's, so no message falls between the two synths.
APIRET mpu_device::set_sound(sound_settings wanted, std::string& reason) {
    std::lock_guard one_at_a_time(sound_lock_);
    for (std::thread& closing : retiring_) closing.join();
    retiring_.clear();
    wanted.soundfont = find_soundfont(wanted.soundfont, known_soundfonts(), reason);
    if (wanted.soundfont.empty()) return MPU_ERROR_BAD_SOUND;
    const auto same = [](const sound_settings& in_use, const sound_settings& wanted) {
        return in_use.soundfont == wanted.soundfont &&
               std::lround(in_use.gain * 1000.0) == std::lround(wanted.gain * 1000.0) &&
               in_use.reverb == wanted.reverb && in_use.chorus == wanted.chorus &&
               (wanted.audio.empty() || in_use.audio == wanted.audio);
    };
    bool any_synth = false;
    for (size_t i = 0; i < choices_.size(); ++i) {
        sink_feed* feed = nullptr;
        {
            std::lock_guard guard(feeds_lock_);
            feed = feeds_[i].get();
        }
        sound_settings in_use;
        if (!feed->target().sound(in_use)) continue;
        any_synth = true;
        if (same(in_use, wanted) || feed->target().adjust_sound(wanted)) continue;

        const sink_context context = context_for(&wanted);
        sink_choice choice;
        {
            std::lock_guard guard(feeds_lock_);
            choice = choices_[i];
        }
        std::unique_ptr<sink> opened = find_sink_kind(choice.name)->open(wanted.soundfont, context, reason);
        if (!opened) return MPU_ERROR_BAD_SOUND;
        if (!opened->wait_ready(reason)) return MPU_ERROR_BAD_SOUND;
        auto fresh = std::make_unique<sink_feed>(std::move(opened), choice.name, config_.virtual_clock);
        std::unique_ptr<sink_feed> old;
        {
            std::lock_guard guard(lock_);
            const int64_t now_ns = device_now_ns();
            step(now_ns);
            for (const midi_bytes& bytes : channel_state_replay(channels_)) {
                midi_message message;
                message.due_ns = now_ns;
                message.bytes = bytes;
                fresh->send(message);
            }
            // What the old synth sounded ends with it, on the piano's lights too.
            for (const short_message& silence : port_silence()) {
                midi_message message;
                message.due_ns = now_ns;
                message.bytes = midi_bytes(silence.data(), silence.size());
                feed->send(message);
                if (sounding_hear(sounding_, message.bytes)) {
                    sounding_board_.post(sounding_.keys, sounding_.changes,
                                         message.due_ns + heard_after_ns_, message.due_ns);
                }
            }
            std::lock_guard feeds_guard(feeds_lock_);
            old = std::exchange(feeds_[i], std::move(fresh));
        }
        retiring_.emplace_back([feed = std::move(old)] { feed->close(); });
    }
    // Kept also without a synth: one added later sounds so.
    sound_ = wanted;
    if (!any_synth) {
        reason = "no synth plays MIDI OUT";
        return MPU_ERROR_NO_SYNTH;
    }
    return NO_ERROR;
}

// A synth opens with the sound given (the SoundFont comes as its argument); other sinks
// with the configuration's options.
sink_context mpu_device::context_for(const sound_settings* sound) const {
    sink_context context;
    context.virtual_clock = config_.virtual_clock;
    context.open_instant_ns = open_instant_ns_;
    context.options = config_.options;
    if (sound == nullptr) return context;
    context.options.erase("soundfont");
    context.options["gain"] = std::to_string(sound->gain);
    context.options["reverb"] = sound->reverb ? "on" : "off";
    context.options["chorus"] = sound->chorus ? "on" : "off";
    if (sound->audio.empty())
        context.options.erase("audio");
    else
        context.options["audio"] = sound->audio;
    return context;
}

APIRET mpu_device::outputs_request(ULONG function, void* params, ULONG params_max,
                                   ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) {
    if (data_len) *data_len = 0;
    if (function == DRIVER_FN_READ_OUTPUTS) {
        if (has_packet(data, data_max)) return MPU_ERROR_BUFFER_SIZE;
        const std::string text = read_outputs();
        if (params_len) *params_len = static_cast<ULONG>(text.size() + 1);
        if (params == nullptr || params_max < text.size() + 1) return MPU_ERROR_BUFFER_SIZE;
        std::memcpy(params, text.c_str(), text.size() + 1);
        return NO_ERROR;
    }
    const ULONG length = given_length(params_max, params_len);
    if (length > params_max || (length > 0 && params == nullptr)) return MPU_ERROR_BUFFER_SIZE;
    std::string text(static_cast<const char*>(params), length);
    text.resize(std::strlen(text.c_str()));
    output_set wanted;
    std::string reason;
    APIRET rc = parse_output_set(text, wanted, reason) ? set_outputs(wanted, reason)
                                                       : ERROR_INVALID_PARAMETER;
    return answer_with_reason(rc, reason, data, data_max, data_len);
}

std::string mpu_device::read_outputs() {
    std::string text;
    {
        std::lock_guard one_at_a_time(sound_lock_);
        std::lock_guard guard(feeds_lock_);
        for (size_t i = 0; i < feeds_.size(); ++i) {
            sound_settings ignored;
            // The synth is one output whatever it sounds with.
            const bool synth = feeds_[i]->target().sound(ignored);
            text += "use " + (synth ? choices_[i].name : choice_line(choices_[i].name, choices_[i].argument)) + "\n";
        }
        if (input_choice_ && source_)
            text += "use in=" + choice_line(input_choice_->name, input_choice_->argument) + "\n";
    }
    // Asking ALSA and JACK takes a while: never under the device's locks.
    for (const std::string& name : available_outputs()) text += "out " + name + "\n";
    for (const std::string& name : available_inputs()) text += "in " + name + "\n";
    return text;
}

// The new sinks and source open while the old ones play on; the change itself is one step
// of the clock's, so each sink kept misses nothing and each new one hears the channels' state
// before the next message.
APIRET mpu_device::set_outputs(const output_set& wanted, std::string& reason) {
    std::lock_guard one_at_a_time(sound_lock_);
    std::vector<sink_choice> old_choices;
    std::vector<bool> is_synth;
    {
        std::lock_guard guard(feeds_lock_);
        old_choices = choices_;
        for (auto& feed : feeds_) {
            sound_settings ignored;
            is_synth.push_back(feed->target().sound(ignored));
        }
    }
    const auto kept_at = [&](const sink_choice& choice) -> std::optional<size_t> {
        for (size_t i = 0; i < old_choices.size(); ++i) {
            if (old_choices[i].name == choice.name &&
                (is_synth[i] || old_choices[i].argument == choice.argument))
                return i;
        }
        return std::nullopt;
    };
    std::vector<std::string> failures;
    std::vector<sink_choice> missing;
    // Each wanted sink: the index of the feed kept, or a feed just opened.
    std::vector<std::optional<size_t>> kept;
    std::vector<std::unique_ptr<sink_feed>> opened;
    std::vector<sink_choice> new_choices;
    for (const sink_choice& choice : wanted.sinks) {
        const std::optional<size_t> at = kept_at(choice);
        const bool twice = at && std::find(kept.begin(), kept.end(), at) != kept.end();
        if (twice) continue;
        if (at) {
            kept.push_back(at);
            opened.push_back(nullptr);
            new_choices.push_back(old_choices[*at]);
            continue;
        }
        std::string why;
        std::unique_ptr<sink> target = open_output(choice, why);
        if (!target) {
            failures.push_back("cannot open MIDI OUT " + choice_line(choice.name, choice.argument) + ": " + why);
            if (is_port_sink(choice.name)) missing.push_back(choice);
            continue;
        }
        kept.push_back(std::nullopt);
        opened.push_back(std::make_unique<sink_feed>(std::move(target), choice.name, config_.virtual_clock));
        new_choices.push_back(choice);
    }

    std::unique_ptr<source> new_source;
    const auto same_input = [&] {
        if (!wanted.input || !input_choice_) return !wanted.input && !input_choice_;
        return wanted.input->name == input_choice_->name && wanted.input->argument == input_choice_->argument;
    };
    const bool change_input = !same_input();
    if (change_input && wanted.input) {
        std::string why;
        new_source = open_input(*wanted.input, why);
        if (!new_source)
            failures.push_back("cannot open MIDI IN " +
                               choice_line(wanted.input->name, wanted.input->argument) + ": " + why);
    }

    std::vector<std::unique_ptr<sink_feed>> removed;
    {
        std::lock_guard guard(lock_);
        const int64_t now_ns = device_now_ns();
        step(now_ns);
        std::vector<std::unique_ptr<sink_feed>> next;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (kept[i]) {
                next.push_back(std::move(feeds_[*kept[i]]));
                continue;
            }
            for (const midi_bytes& bytes : channel_state_replay(channels_)) {
                midi_message message;
                message.due_ns = now_ns;
                message.bytes = bytes;
                opened[i]->send(message);
            }
            next.push_back(std::move(opened[i]));
        }
        for (auto& feed : feeds_) {
            if (!feed) continue;
            for (const short_message& silence : port_silence()) {
                midi_message message;
                message.due_ns = now_ns;
                message.bytes = midi_bytes(silence.data(), silence.size());
                feed->send(message);
            }
            removed.push_back(std::move(feed));
        }
        if (gate_) gate_->device.store(this);
        std::lock_guard feeds_guard(feeds_lock_);
        feeds_ = std::move(next);
        choices_ = std::move(new_choices);
    }
    for (auto& feed : removed) feed->close();
    missing_ = std::move(missing);
    if (change_input) {
        // The old source stops outside lock_: a delivery in progress takes it. One that
        // could not open is looked for as a missing output is.
        std::swap(source_, new_source);
        new_source.reset();
        input_choice_ = wanted.input;
        input_missing_ = wanted.input && !source_;
    }
    update_watch();
    if (failures.empty()) return NO_ERROR;
    reason.clear();
    for (const std::string& failure : failures) reason += (reason.empty() ? "" : "; ") + failure;
    return MPU_ERROR_NO_OUTPUT;
}

// An idle device wakes no thread: the watch sleeps while nothing is missing and no port
// sink could lose its far end.
void mpu_device::watch_outputs() {
    std::unique_lock lock(watch_lock_);
    while (!watch_ending_) {
        watch_wake_.wait(lock, [this] { return watch_ending_ || watch_needed_; });
        if (watch_wake_.wait_for(lock, OUTPUT_RECHECK, [this] { return watch_ending_; })) return;
        lock.unlock();
        recheck_outputs();
        lock.lock();
    }
}

// Under sound_lock_, or before the watch starts.
void mpu_device::update_watch() {
    bool needed = !missing_.empty() || input_choice_.has_value();
    for (const sink_choice& choice : choices_) needed = needed || is_port_sink(choice.name);
    std::lock_guard guard(watch_lock_);
    watch_needed_ = needed;
    watch_wake_.notify_all();
}

// An output whose far end has gone is said once and let go, the others play on; one that is
// missing is opened again as soon as it can be, and hears the channels' state first.
void mpu_device::recheck_outputs() {
    std::lock_guard one_at_a_time(sound_lock_);
    std::vector<std::unique_ptr<sink_feed>> lost;
    {
        std::lock_guard guard(lock_);
        std::lock_guard feeds_guard(feeds_lock_);
        for (size_t i = 0; i < feeds_.size();) {
            if (!feeds_[i]->target().gone()) {
                ++i;
                continue;
            }
            // Said once: by the sink, when it met the loss as a failure, or here.
            const std::string name = choice_line(choices_[i].name, choices_[i].argument);
            if (!sink_said_failure(feeds_[i]->target()))
                report("MIDI OUT " + name + " has gone; the other outputs play on, and it is used again once it is back");
            missing_.push_back(choices_[i]);
            lost.push_back(std::move(feeds_[i]));
            feeds_.erase(feeds_.begin() + static_cast<std::ptrdiff_t>(i));
            choices_.erase(choices_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (auto& feed : lost) feed->close();
    for (size_t i = 0; i < missing_.size();) {
        const sink_choice choice = missing_[i];
        std::string ignored;
        std::unique_ptr<sink> target = open_output(choice, ignored);
        if (!target) {
            ++i;
            continue;
        }
        add_feed(std::make_unique<sink_feed>(std::move(target), choice.name, config_.virtual_clock), choice);
        missing_.erase(missing_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (source_ && source_->gone()) {
        report("MIDI IN " + choice_line(input_choice_->name, input_choice_->argument) +
               " has gone; it is used again once it is back");
        source_.reset();
        input_missing_ = true;
    }
    if (input_missing_ && input_choice_) {
        std::string ignored;
        source_ = open_input(*input_choice_, ignored);
        input_missing_ = !source_;
    }
    update_watch();
}

std::unique_ptr<source> mpu_device::open_input(const source_choice& choice, std::string& reason) {
    if (!gate_) {
        gate_ = std::make_shared<midi_in_gate>();
        gate_->device.store(this);
    }
    source_context setup;
    setup.deliver = [gate = gate_](const uint8_t* bytes, size_t count, int64_t at_ns) {
        if (mpu_device* device = gate->device.load()) device->midi_in(bytes, count, at_ns);
    };
    return find_source_kind(choice.name)->open(choice.argument, setup, reason);
}

// A synth named without a SoundFont sounds as the last set_sound asked.
std::unique_ptr<sink> mpu_device::open_output(const sink_choice& choice, std::string& reason) {
    const bool synth = choice.name == "synth" && choice.argument.empty() && sound_;
    std::unique_ptr<sink> target = find_sink_kind(choice.name)->open(
        synth ? sound_->soundfont : choice.argument, context_for(synth ? &*sound_ : nullptr), reason);
    if (target && !target->wait_ready(reason)) target.reset();
    return target;
}

void mpu_device::add_feed(std::unique_ptr<sink_feed> feed, const sink_choice& choice) {
    std::lock_guard guard(lock_);
    const int64_t now_ns = device_now_ns();
    step(now_ns);
    for (const midi_bytes& bytes : channel_state_replay(channels_)) {
        midi_message message;
        message.due_ns = now_ns;
        message.bytes = bytes;
        feed->send(message);
    }
    std::lock_guard feeds_guard(feeds_lock_);
    feeds_.push_back(std::move(feed));
    choices_.push_back(choice);
}

// Without lock_ in real time, so that a window reading once a frame never holds up the
// clock; a virtual clock moves only under it.
void mpu_device::read_sounding(sounding_block& block) {
    block.as_of_ns = config_.virtual_clock ? time_ns() : device_now_ns();
    const sounding_view view = sounding_board_.read(block.as_of_ns);
    block.changes = view.changes;
    block.heard_after_us = static_cast<uint32_t>(heard_after_ns_ / 1000);
    std::memcpy(block.keys, view.keys.data(), sizeof(block.keys));
}

// A mode-1 read with nothing pending. With the virtual clock, device time first jumps from
// one due instant to the next until the host has a byte; then (both clocks) the read waits
// in real time up to the read wait. A posted wake semaphore ends it with no byte.
//
// With the real-time clock the reader also wakes at the core's next due instant and plays
// what falls due itself, as the clock thread does at the same instant: the request that
// follows a played event then reaches the host without waiting for the clock thread to
// wake up first and notify it (a chord's next note is that much less late).
void mpu_device::wait_for_byte(std::unique_lock<std::mutex>& lock) {
    wake_posted_ = false;
    if (wake_ != 0 && os::post_count(wake_) > 0) return;
    if (config_.virtual_clock) {
        while (core_.host_bytes.empty()) {
            const std::optional<int64_t> due_ns = core_next_due(core_);
            if (!due_ns || *due_ns <= core_.now_ns) break;
            step(*due_ns);
        }
    }
    const auto deadline = steady::now() + std::chrono::milliseconds(read_wait_ms_);
    const auto has_byte = [this] { return !core_.host_bytes.empty() || wake_posted_; };
    for (;;) {
        steady::time_point until = deadline;
        const std::optional<int64_t> due_ns = core_next_due(core_);
        // As in run_clock: a due instant not after now is not one to wake for.
        if (!config_.virtual_clock && due_ns && *due_ns > core_.now_ns)
            until = std::min(until, instant_of(open_instant_ns_ + *due_ns));
        if (os::wait_until(lock, host_bytes_ready_, until, has_byte) || until == deadline) return;
        step(device_now_ns());
    }
}

APIRET mpu_device::read(void* buffer, ULONG count, ULONG* actual) {
    if (actual) *actual = 0;
    if (buffer == nullptr && count != 0) return ERROR_INVALID_PARAMETER;
    std::unique_lock lock(lock_);
    if (const APIRET fault = take_fault(fault_point::read)) {
        if (fault == MPU_ERROR_TIMEOUT) {
            os::wait_until(lock, host_bytes_ready_,
                           steady::now() + std::chrono::milliseconds(read_wait_ms_),
                           [] { return false; });
        }
        return fault;
    }
    if (count == 0) return NO_ERROR;
    if (!config_.virtual_clock) step(device_now_ns());
    if (core_.host_bytes.empty() && read_mode_ == READ_MODE_WAIT) wait_for_byte(lock);
    auto* out = static_cast<uint8_t*>(buffer);
    ULONG moved = 0;
    while (moved < count && !core_.host_bytes.empty()) {
        out[moved++] = core_.host_bytes.front();
        core_.host_bytes.pop_front();
    }
    if (actual) *actual = moved;
    return NO_ERROR;
}

APIRET mpu_device::write(const void* buffer, ULONG count, ULONG* actual) {
    if (actual) *actual = 0;
    if (buffer == nullptr && count != 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(lock_);
    if (const APIRET fault = take_fault(fault_point::write)) return fault;
    core_write(core_, static_cast<const uint8_t*>(buffer), count, device_now_ns());
    input_done();
    if (actual) *actual = count;
    return NO_ERROR;
}

APIRET open_device(std::unique_ptr<os::device>& instance) {
    if (device_open.exchange(true)) return MPU_ERROR_ALREADY_OPEN;
    const auto refuse = [](APIRET code) {
        device_open = false;
        return code;
    };

    clear_sink_failures();
    {
        std::lock_guard guard(live().lock);
        live().cut = false;
    }
    const char* text = std::getenv(CONFIG_VARIABLE);
    driver_config config;
    std::vector<std::string> warnings;
    std::string error;
    const bool parsed = parse_config(text ? text : "", config, warnings, error);
    for (const std::string& warning : warnings) report(warning);
    if (!parsed) {
        report(error);
        return refuse(ERROR_INVALID_PARAMETER);
    }
    if (config.help) {
        write_help(std::cout);
        return refuse(ERROR_INVALID_PARAMETER);
    }

    sink_context context;
    context.virtual_clock = config.virtual_clock;
    context.open_instant_ns = os::monotonic_ns();
    context.options = config.options;
    // Every sink opens before any gets a feed, so a failure leaves nothing half-started.
    std::vector<std::unique_ptr<sink>> sinks;
    for (const sink_choice& choice : config.sinks) {
        std::string reason;
        std::unique_ptr<sink> opened = find_sink_kind(choice.name)->open(choice.argument, context, reason);
        if (!opened) {
            report("cannot open MIDI OUT sink " + choice.name + ": " + reason);
            return refuse(ERROR_FILE_NOT_FOUND);
        }
        sinks.push_back(std::move(opened));
    }
    // Virtual device time runs ahead of any sound: what left is what is heard.
    int64_t heard_after_ns = 0;
    if (!config.virtual_clock) {
        for (const auto& opened : sinks) heard_after_ns = std::max(heard_after_ns, opened->heard_after_ns());
    }
    std::shared_ptr<midi_in_gate> gate;
    std::unique_ptr<source> midi_in_source;
    if (config.midi_in) {
        gate = std::make_shared<midi_in_gate>();
        source_context source_setup;
        source_setup.deliver = [gate](const uint8_t* bytes, size_t count, int64_t at_ns) {
            if (mpu_device* device = gate->device.load()) device->midi_in(bytes, count, at_ns);
        };
        std::string reason;
        midi_in_source = find_source_kind(config.midi_in->name)
                             ->open(config.midi_in->argument, source_setup, reason);
        if (!midi_in_source) {
            report("cannot open MIDI IN source " + config.midi_in->name + ": " + reason);
            return refuse(ERROR_FILE_NOT_FOUND);
        }
    }
    std::vector<std::unique_ptr<sink_feed>> feeds;
    for (size_t i = 0; i < sinks.size(); ++i) {
        feeds.push_back(std::make_unique<sink_feed>(std::move(sinks[i]), config.sinks[i].name,
                                                    config.virtual_clock));
    }
    auto device = std::make_unique<mpu_device>(std::move(config), context.open_instant_ns,
                                               std::move(feeds), heard_after_ns, std::move(gate),
                                               std::move(midi_in_source));
    {
        std::lock_guard guard(live().lock);
        live().device = device.get();
        if (live().cut) device->cut_short();  // a stop signal while the sinks were opening
    }
    instance = std::move(device);
    return NO_ERROR;
}

}  // namespace

void install_driver() { os::register_driver(DEVICE_NAME, open_device); }

int64_t device_time_ns() {
    std::lock_guard guard(live().lock);
    return live().device ? live().device->time_ns() : -1;
}

int64_t sinks_reached_ns() {
    std::lock_guard guard(live().lock);
    return live().device ? live().device->sinks_reached_ns() : -1;
}

void cut_short() {
    std::lock_guard guard(live().lock);
    live().cut = true;
    if (live().device) live().device->cut_short();
}

void discard_outputs() {
    std::lock_guard guard(live().lock);
    if (live().device) live().device->discard();
}

void inject_fault(fault_point point, APIRET code) {
    fault_table& table = faults();
    std::lock_guard guard(table.lock);
    table.pending[static_cast<size_t>(point)] = code;
}

void write_help(std::ostream& out) {
    write_config_help(out);
    out << "Sinks:\n";
    for (const sink_kind& kind : sink_kinds()) {
        out << "  " << std::left << std::setw(20) << kind.usage << " " << kind.description << "\n";
    }
    for (const sink_kind& kind : sink_kinds()) {
        if (kind.list) kind.list(out);
    }
    out << "MIDI IN sources (in=SOURCE):\n";
    for (const source_kind& kind : source_kinds()) {
        out << "  " << std::left << std::setw(20) << kind.usage << " " << kind.description << "\n";
    }
    for (const source_kind& kind : source_kinds()) {
        if (kind.list) kind.list(out);
    }
}

}  // namespace mpu401
