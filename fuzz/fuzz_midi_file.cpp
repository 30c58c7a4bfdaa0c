// libFuzzer target: arbitrary bytes as a MIDI file through CheckMidiFile, PlayThread, the
// output queue and thread and the software MPU-401 on the virtual clock (null sink).
//
// The output thread and the device stay up for the whole run; between inputs the player's
// program-long state and the queue are reset. Each input may cost the device at most
// REQUEST_CAP track-data requests (one legal delta time can be 10^8 overflow replies): the
// harness counts them on their way to the host through a counting stand-in registered as
// "MPU401" in front of the real device, and at the cap stops the player as the window's Stop
// does. An input that has not ended TIME_AFTER_CAP after that is a finding.

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "platform/mpu401/driver.h"
#include "platform/os/device.h"
#include "platform/os/os.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t REQUEST_CAP = 1'000'000;
constexpr auto TIME_AFTER_CAP = std::chrono::seconds(10);
constexpr BYTE TRACK_1_REQUEST = 0xF0;
constexpr const char* DEVICE_NAME = "MPU401";
constexpr ULONG PLAYER_STACK_BYTES = 8192;

// What one input has cost and whether its run has ended, shared with the output thread
// (which counts) and the player thread (which ends).
std::mutex runMutex;
std::condition_variable runChanged;
std::atomic<uint64_t> requestCount{0};
bool runEnded = false;

HFILE realDevice = 0;

void count_requests(const void* buffer, ULONG actual) {
    const BYTE* bytes = static_cast<const BYTE*>(buffer);
    for (ULONG i = 0; i < actual; ++i) {
        if (bytes[i] != TRACK_1_REQUEST) continue;
        if (requestCount.fetch_add(1) + 1 == REQUEST_CAP) {
            std::lock_guard<std::mutex> lock(runMutex);
            runChanged.notify_all();
        }
    }
}

// The "MPU401" that the output path opens: every call goes to the real device, which was
// opened once at start-up and is never closed, and the request bytes that the host reads are
// counted.
struct counting_device : os::device {
    APIRET ioctl(ULONG category, ULONG function, void* params, ULONG params_max,
                 ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) override {
        return DosDevIOCtl(realDevice, category, function, params, params_max, params_len, data,
                           data_max, data_len);
    }
    APIRET read(void* buffer, ULONG count, ULONG* actual) override {
        APIRET rc = DosRead(realDevice, buffer, count, actual);
        if (rc == NO_ERROR) count_requests(buffer, *actual);
        return rc;
    }
    APIRET write(const void* buffer, ULONG count, ULONG* actual) override {
        return DosWrite(realDevice, buffer, count, actual);
    }
};

void quiet_box(const char*, const char*) {}

void play_entry(ULONG) {
    PlayThread(0);
    std::lock_guard<std::mutex> lock(runMutex);
    runEnded = true;
    runChanged.notify_all();
}

// Plays the file checked into midiFile, stopping it at the request cap.
void play_checked_file() {
    {
        std::lock_guard<std::mutex> lock(runMutex);
        runEnded = false;
    }
    requestCount.store(0);
    playerActive.store(1);
    TID player = 0;
    DosCreateThread(&player, play_entry, 0, CREATE_READY, PLAYER_STACK_BYTES);
    std::unique_lock<std::mutex> lock(runMutex);
    runChanged.wait(lock, [] { return runEnded || requestCount.load() >= REQUEST_CAP; });
    if (!runEnded) {
        lock.unlock();
        StopPlayer();  // cuts a merge or a final drain short
        lock.lock();
        if (!runChanged.wait_for(lock, TIME_AFTER_CAP, [] { return runEnded; })) {
            std::fprintf(stderr, "fuzz_midi_file: input still playing %lld s after its cap\n",
                         static_cast<long long>(TIME_AFTER_CAP.count()));
            std::abort();
        }
    }
    lock.unlock();
    DosWaitThread(&player, DCWW_WAIT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TARNELIO_MIDI_OUT", "null,clock=virtual", 1);
    // The decoder's diagnostic lines would bury libFuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    SetMessageBoxWarnHook(quiet_box);

    mpu401::install_driver();
    ULONG action = 0;
    if (DosOpen(DEVICE_NAME, &realDevice, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr) != NO_ERROR) {
        std::fprintf(stderr, "fuzz_midi_file: the MPU401 device does not open\n");
        std::abort();
    }
    os::register_driver(DEVICE_NAME, [](std::unique_ptr<os::device>& instance) {
        instance = std::make_unique<counting_device>();
        return NO_ERROR;
    });
    if (!OutputOpen()) std::abort();
    OutputStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen wants a writable buffer and refuses an empty one; /dev/null stands in for an
    // empty file.
    std::vector<uint8_t> bytes(data, data + size);
    FILE* file = size > 0 ? fmemopen(bytes.data(), bytes.size(), "rb") : std::fopen("/dev/null", "rb");
    if (file == nullptr) return 0;
    if (CheckMidiFile(file)) play_checked_file();
    std::fclose(file);
    midiFile = nullptr;
    // The output thread may still hold an entry whose data points into a track buffer (a run
    // cut short at the cap leaves its queue behind): an abort answered means it holds none,
    // and only then are the buffers released.
    QueueAbort();
    QueueTakeBack();
    QueueReset();
    PlayerResetForTest();
    return 0;
}
