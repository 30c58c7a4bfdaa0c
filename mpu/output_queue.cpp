// The output queue and the output thread, the only user of the device while the program
// runs. Producers put timed MIDI messages and commands into a ring of 50 entries; the thread
// answers each of the MPU-401's track-data requests with the next one.
//
// Beyond the plain ring and handshake:
// - pendingCount counts unhandled entries, so neither side depends on comparing indices
//   or on a post that the other side may have reset away;
// - an interval of 240 ticks or more is spent as lone timing overflows before the entry;
// - a command is sent where it falls in the music: its ticks are spent first, then it waits
//   for the request that follows everything before it and halts play with that answer;
// - a run's first MIDI entry follows a bare halt, where the device starts its time line;
// - the keyboard's notes have their own small ring, served first and sent at once;
// - an abort stops the file's entries and hands back what has not played.

#include "mpu/output_queue.h"

#include "mpu/message_box.h"
#include "mpu/mpu.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

constexpr const char* DEVICE_NAME = "MPU401";
constexpr USHORT MODE_READ_WAITS = 1;
constexpr USHORT MODE_READ_PENDING = 0;
constexpr ULONG OUTPUT_STACK_BYTES = 8192;
constexpr LONG OUTPUT_PRIORITY_DELTA = 31;
// The driver's information block: its clock mode byte, 0 for the real-time clock.
constexpr size_t INFO_CLOCK_MODE = 8;
constexpr BYTE INFO_CLOCK_REAL = 0;

constexpr BYTE MPU_STOP_PLAY = 0x05;
constexpr BYTE MPU_START_PLAY = 0x0A;
constexpr BYTE MPU_CLEAR_PLAY_COUNTERS = 0xB8;
constexpr BYTE MPU_CLEAR_PLAY_MAP = 0xB9;
constexpr BYTE MPU_WANT_TO_SEND_TRACK_1 = 0xD0;
constexpr BYTE MPU_SEND_SYSTEM = 0xDF;
constexpr BYTE MPU_ACTIVE_TRACKS = 0xEC;
constexpr BYTE ACTIVE_TRACK_1 = 0x01;
constexpr BYTE TRACK_1 = 0;

constexpr BYTE MARK_TRACK_REQUEST = 0xF0;  // 0xF0..0xF7: a track asks for data
constexpr BYTE MARK_TRACK_REQUEST_LAST = 0xF7;
constexpr BYTE MARK_CLOCK_TO_HOST = 0xFD;
constexpr BYTE MARK_TIMING_OVERFLOW = 0xF8;  // lone: 240 ticks; after a timing byte: no-op
constexpr BYTE MARK_HALT = 0xFC;             // lone, answering a request
constexpr uint32_t OVERFLOW_TICKS = 240;
constexpr SHORT DISCARD_BYTES = 20;
constexpr SHORT MAX_SYSTEM_BYTES = 0x7FFF;

constexpr BYTE STATUS_NOTE_ON = 0x90;
constexpr BYTE STATUS_PROGRAM = 0xC0;
constexpr int CHANNEL_MASK = 0x0F;
constexpr int DATA_MASK = 0x7F;  // a MIDI data byte never carries the status bit
constexpr int BYTE_MASK = 0xFF;
constexpr int32_t KIND_THREE_BYTES = 3;
constexpr int32_t KIND_FOUR_BYTES = 4;

constexpr int KEYBOARD_QUEUE_SIZE = 16;

const char* const SEND_ERROR_CAPTION = "SendData Error";
const char* const RECEIVE_ERROR_CAPTION = "RecvData Error";

// The file's ring, as producers and the output thread share it.
QueueEntry queue[QUEUE_SIZE];
std::atomic<int32_t> writeIndex{0};
std::atomic<int32_t> readIndex{0};
std::atomic<int32_t> pendingCount{0};
std::atomic<uint32_t> playing{0};
// A run begins (OutputStart, QueueReset, QueueFinish, the end of a drain, an abort): its first
// MIDI entry is preceded by a bare halt, which starts the device's time line anew there.
std::atomic<bool> runStarting{true};
std::atomic<uint32_t> clockMarks{0};  // 0xFD bytes read since OutputOpen
MpuHandle* mpuHandle = nullptr;
TID outputThread = 0;
HEV hevQueued = 0;
HEV hevSpace = 0;
HEV hevDrained = 0;
HMTX hmtxQueue = 0;

// QueueFinish's marker has a semaphore of its own so that it never answers a QueueDrain.
HEV hevFinished = 0;
// Ends the output thread's device read early (keyboard entries, an abort).
HEV hevWake = 0;

// The keyboard's ring: one producer (the thread that opened the output), one consumer.
QueueEntry keyboardQueue[KEYBOARD_QUEUE_SIZE];
int keyboardWriteIndex = 0;  // producer only
int keyboardReadIndex = 0;   // output thread only
std::atomic<int32_t> keyboardPending{0};
HEV hevKeyboardSpace = 0;
std::atomic<std::thread::id> keyboardThread{};
// OutputSetRelativeTempo's value until the output thread has sent it; -1 for none.
constexpr int NO_RELATIVE_TEMPO = -1;
std::atomic<int> relativeTempoWanted{NO_RELATIVE_TEMPO};

// Abort: QueueAbort raises abortSerial; the output thread answers each serial once, after
// it has taken back what the device held, by storing it in abortAnswered.
std::atomic<bool> aborting{false};
std::atomic<uint32_t> abortSerial{0};
std::atomic<uint32_t> abortAnswered{0};
HEV hevAbortAnswered = 0;
// Written by the output thread before it answers, read by the taker after.
bool abortHeldValid = false;
QueueEntry abortHeld{};
bool abortHeadPartial = false;
uint32_t abortHeadTicks = 0;
// Entries put in while aborting (under hmtxQueue).
std::vector<QueueEntry> abortCollected;
// Set by mpu::record_queue: every entry goes here instead.
std::vector<QueueEntry>* recorded = nullptr;

// Which of the thread's writes the device is counting down now.
enum class inflight_owner { none, handed_over, head };

// The output thread's own bookkeeping.
struct output_state {
    // A track-data request read and not yet answered.
    bool request_in_hand = false;
    inflight_owner inflight = inflight_owner::none;
    // The MIDI entry handed over last, while the device may still hold it.
    QueueEntry handed_over{};
    // Ticks of the ring's head entry already written as overflows or a no-op.
    uint32_t head_sent_ticks = 0;
    uint32_t answered_abort = 0;
};
output_state out;

enum class wait_result { request, failed, aborted };
enum class outcome { handled, aborted };

void report(const char* caption) {
    MessageBoxWarn(caption, MpuErrorText(static_cast<USHORT>(mpuHandle->lastError & 0xFFFF)));
}

bool abort_pending() {
    return aborting.load() && abortSerial.load() != out.answered_abort;
}

// A relative tempo goes with the keyboard's entries: at once, whatever the file's ring holds.
void send_relative_tempo() {
    const int value = relativeTempoWanted.exchange(NO_RELATIVE_TEMPO);
    if (value != NO_RELATIVE_TEMPO && MpuSetRelativeTempo(mpuHandle, static_cast<BYTE>(value)) == -1)
        report(SEND_ERROR_CAPTION);
}

void serve_keyboard() {
    send_relative_tempo();
    while (keyboardPending.load() > 0) {
        const QueueEntry& entry = keyboardQueue[keyboardReadIndex];
        if (MpuCommand(mpuHandle, MPU_WANT_TO_SEND_TRACK_1) == -1)
            report(SEND_ERROR_CAPTION);
        else if (MpuWrite(mpuHandle, entry.bytes + 1, static_cast<SHORT>(entry.kind - 1)) == -1)
            report(SEND_ERROR_CAPTION);
        keyboardReadIndex = (keyboardReadIndex + 1) % KEYBOARD_QUEUE_SIZE;
        keyboardPending.fetch_sub(1);
        DosPostEventSem(hevKeyboardSpace);
    }
}

// A write that answers the request in hand. A failed write delivers nothing, so the request
// stays in hand for the next try.
bool answer_request(const BYTE* bytes, SHORT count) {
    if (MpuWrite(mpuHandle, bytes, count) == -1)
        return false;
    out.request_in_hand = false;
    return true;
}

// Reads until the device asks for track data. Keyboard entries go out meanwhile; an abort
// ends the wait when the caller allows it.
wait_result WaitTrackRequest(bool abortable) {
    if (out.request_in_hand)
        return wait_result::request;
    for (;;) {
        // Reset before looking, so an entry put in after the look ends the read.
        ULONG posts = 0;
        DosResetEventSem(hevWake, &posts);
        serve_keyboard();
        if (abortable && abort_pending())
            return wait_result::aborted;
        BYTE byte = 0;
        SHORT count = MpuRead(mpuHandle, &byte, 1);
        if (count == -1)
            return wait_result::failed;
        if (count == 1 && byte == MARK_CLOCK_TO_HOST)
            clockMarks.fetch_add(1);
        if (count == 1 && byte >= MARK_TRACK_REQUEST && byte <= MARK_TRACK_REQUEST_LAST) {
            out.request_in_hand = true;
            out.inflight = inflight_owner::none;
            return wait_result::request;
        }
    }
}

void discard_pending_input() {
    BYTE discard[DISCARD_BYTES];
    MpuSetMode(mpuHandle, MODE_READ_PENDING);
    SHORT count = MpuRead(mpuHandle, discard, DISCARD_BYTES);
    MpuSetMode(mpuHandle, MODE_READ_WAITS);
    // Clock marks are not discarded with the rest: they count where the music is.
    clockMarks.fetch_add(static_cast<uint32_t>(
        std::count(discard, discard + std::max<SHORT>(count, 0), MARK_CLOCK_TO_HOST)));
}

// Answers the request in hand with the halt marker and stops play; the caller sends its
// command (if any) and restart_play follows. The restart raises a fresh request.
void halt_play() {
    MpuWrite(mpuHandle, &MARK_HALT, 1);
    out.request_in_hand = false;
    MpuCommand(mpuHandle, MPU_STOP_PLAY);
    discard_pending_input();
}

void restart_play() {
    MpuCommand(mpuHandle, MPU_START_PLAY);
}

void send_command(const QueueEntry& entry) {
    if (entry.kind == QUEUE_KIND_COMMAND)
        MpuCommand(mpuHandle, entry.bytes[0]);
    else
        MpuCommandData(mpuHandle, entry.bytes[0], &entry.bytes[1], 1);
}

void send_system(const QueueEntry& entry) {
    if (entry.dataLength > static_cast<uint32_t>(MAX_SYSTEM_BYTES)) {
        MessageBoxWarn(SEND_ERROR_CAPTION, MpuErrorText(MPUERR_BUFFER_SIZE));
        return;
    }
    if (MpuCommandData(mpuHandle, MPU_SEND_SYSTEM, entry.data,
                       static_cast<SHORT>(entry.dataLength)) == -1)
        report(SEND_ERROR_CAPTION);
}

void send_unhalted(const QueueEntry& entry) {
    if (entry.kind == QUEUE_KIND_SYSEX)
        send_system(entry);
    else
        send_command(entry);
}

// Waits for the next request and answers it with bytes. Returns false when the entry is
// over (dropped after a failure, reported) or aborted (`aborted` set).
bool answer_next_request(const BYTE* bytes, SHORT count, bool& aborted) {
    wait_result waited = WaitTrackRequest(true);
    if (waited == wait_result::aborted) {
        aborted = true;
        return false;
    }
    if (waited == wait_result::failed) {
        report(RECEIVE_ERROR_CAPTION);
        return false;
    }
    if (!answer_request(bytes, count)) {
        report(SEND_ERROR_CAPTION);
        return false;
    }
    return true;
}

// Spends the head entry's ticks: a lone overflow for every 240, then, with `with_nop`, what
// remains as a timed no-operation. Returns false when the entry is over (dropped after a
// failure, reported) or aborted (`aborted` set).
bool spend_ticks(const QueueEntry& entry, bool with_nop, bool& aborted) {
    while (entry.ticks - out.head_sent_ticks >= OVERFLOW_TICKS) {
        if (!answer_next_request(&MARK_TIMING_OVERFLOW, 1, aborted))
            return false;
        out.head_sent_ticks += OVERFLOW_TICKS;
        out.inflight = inflight_owner::head;
    }
    const uint32_t rest_ticks = entry.ticks - out.head_sent_ticks;
    if (!with_nop || rest_ticks == 0)
        return true;
    const BYTE nop[2] = {static_cast<BYTE>(rest_ticks), MARK_TIMING_OVERFLOW};
    if (!answer_next_request(nop, 2, aborted))
        return false;
    out.head_sent_ticks += rest_ticks;
    out.inflight = inflight_owner::head;
    return true;
}

outcome handle_midi(const QueueEntry& entry) {
    bool aborted = false;
    if (!spend_ticks(entry, false, aborted))
        return aborted ? outcome::aborted : outcome::handled;
    BYTE message[KIND_FOUR_BYTES];
    std::copy(entry.bytes, entry.bytes + entry.kind, message);
    message[0] = static_cast<BYTE>(entry.ticks - out.head_sent_ticks);
    if (!answer_next_request(message, static_cast<SHORT>(entry.kind), aborted))
        return aborted ? outcome::aborted : outcome::handled;
    out.handed_over = entry;
    out.handed_over.ticks = message[0];
    out.inflight = inflight_owner::handed_over;
    return outcome::handled;
}

// Commands and system messages act at their own tick: once their ticks are spent, the
// next request comes when everything before them has played.
outcome handle_timed_action(const QueueEntry& entry) {
    if (!playing.load()) {
        send_unhalted(entry);
        return outcome::handled;
    }
    // After a failure (reported) the action still goes out, late rather than never: a lost
    // tempo change would move the rest of the song.
    bool aborted = false;
    if (!spend_ticks(entry, true, aborted)) {
        if (aborted)
            return outcome::aborted;
        send_unhalted(entry);
        return outcome::handled;
    }
    wait_result waited = WaitTrackRequest(true);
    if (waited == wait_result::aborted)
        return outcome::aborted;
    if (waited == wait_result::failed) {
        report(RECEIVE_ERROR_CAPTION);
        send_unhalted(entry);
        return outcome::handled;
    }
    if (entry.kind == QUEUE_KIND_SYSEX) {
        // Sent beside the track: the request stays in hand for the next entry.
        send_system(entry);
        return outcome::handled;
    }
    halt_play();
    send_command(entry);
    restart_play();
    return outcome::handled;
}

// The marker's own ticks (the rest of a song after its last event) are spent first, as a
// timed no-operation, so the device reaches the song's end before the finish answers.
outcome handle_finish(const QueueEntry& entry) {
    bool aborted = false;
    if (entry.ticks > 0 && playing.load() && !spend_ticks(entry, true, aborted) && aborted)
        return outcome::aborted;
    wait_result waited = WaitTrackRequest(true);
    if (waited == wait_result::aborted)
        return outcome::aborted;
    if (waited == wait_result::failed)
        report(RECEIVE_ERROR_CAPTION);
    return outcome::handled;
}

// The bare halt before a run's first MIDI entry: the device starts its time line at the
// marker, so the time before the run (loading a file, a pause) is not owed as a burst of late
// notes. Nothing else re-bases the line: an entry late in mid-song is caught up. `dropped` is
// set when the wait for its request failed (reported): the entry goes the way of any entry
// whose wait failed.
outcome start_run(bool& dropped) {
    if (!playing.load() || !runStarting.exchange(false))
        return outcome::handled;
    wait_result waited = WaitTrackRequest(true);
    if (waited == wait_result::aborted) {
        runStarting.store(true);
        return outcome::aborted;
    }
    if (waited == wait_result::failed) {
        report(RECEIVE_ERROR_CAPTION);
        dropped = true;
        return outcome::handled;
    }
    halt_play();
    restart_play();
    return outcome::handled;
}

outcome handle_file_entry(const QueueEntry& entry) {
    // The markers play nothing; each ends a run.
    if (entry.kind == QUEUE_KIND_END) {
        runStarting.store(true);
        return outcome::handled;
    }
    if (entry.kind == QUEUE_KIND_FINISH) {
        const outcome finished = handle_finish(entry);
        if (finished == outcome::handled)
            runStarting.store(true);
        return finished;
    }
    const bool midi = entry.kind == KIND_THREE_BYTES || entry.kind == KIND_FOUR_BYTES ||
                      entry.kind == QUEUE_KIND_SYSEX;
    bool dropped = false;
    if (midi && start_run(dropped) == outcome::aborted)
        return outcome::aborted;
    if (dropped)
        return outcome::handled;
    if (entry.kind == KIND_THREE_BYTES || entry.kind == KIND_FOUR_BYTES)
        return handle_midi(entry);
    if (entry.kind >= QUEUE_KIND_SYSEX && entry.kind < 0)
        return handle_timed_action(entry);
    return outcome::handled;  // no such kind (a replayed entry gone bad): dropped
}

void advance_read_index(int32_t kind) {
    readIndex.store((readIndex.load() + 1) % QUEUE_SIZE);
    out.head_sent_ticks = 0;
    pendingCount.fetch_sub(1);
#ifdef TARNELIO_QUEUE_YIELD_TEST
    std::this_thread::yield();
#endif
    DosPostEventSem(hevSpace);
    if (kind == QUEUE_KIND_END)
        DosPostEventSem(hevDrained);
    else if (kind == QUEUE_KIND_FINISH)
        DosPostEventSem(hevFinished);
}

// Takes back what the device holds and empties its buffer without note-offs, then answers
// the abort. The ring itself is collected by the taker.
void answer_abort() {
    abortHeldValid = false;
    abortHeadPartial = false;
    if (playing.load()) {
        // The ticks left and the clear in one step: between two, the clock could play the
        // event, which Continue would then play again. The clear also takes back a request
        // the thread has not read.
        BYTE remaining_ticks = 0;
        if (out.inflight == inflight_owner::none || out.request_in_hand ||
            MpuTakeBack(mpuHandle, TRACK_1, &remaining_ticks) == -1) {
            remaining_ticks = 0;
            MpuCommand(mpuHandle, MPU_CLEAR_PLAY_COUNTERS);
        }
        if (out.inflight == inflight_owner::handed_over && remaining_ticks > 0) {
            abortHeld = out.handed_over;
            abortHeld.ticks = remaining_ticks;
            abortHeld.bytes[0] = remaining_ticks;
            abortHeldValid = true;
        }
        if (out.head_sent_ticks > 0 && pendingCount.load() > 0) {
            const QueueEntry& head = queue[readIndex.load()];
            const uint32_t unspent = out.inflight == inflight_owner::head ? remaining_ticks : 0;
            abortHeadTicks = head.ticks - out.head_sent_ticks + unspent;
            abortHeadPartial = true;
        }
        MpuCommand(mpuHandle, MPU_START_PLAY);
    }
    out.request_in_hand = false;
    out.inflight = inflight_owner::none;
    out.head_sent_ticks = 0;
    runStarting.store(true);
    out.answered_abort = abortSerial.load();
    abortAnswered.store(out.answered_abort);
    DosPostEventSem(hevAbortAnswered);
}

void serve_until_idle() {
    for (;;) {
        serve_keyboard();
        if (abort_pending()) {
            answer_abort();
            continue;
        }
        if (aborting.load() || pendingCount.load() == 0)
            return;
        const QueueEntry entry = queue[readIndex.load()];
        if (handle_file_entry(entry) == outcome::handled)
            advance_read_index(entry.kind);
    }
}

void OutputThread(ULONG) {
    for (;;) {
        // Every entry posts once; the thread then takes whatever both rings hold.
        ULONG posts = 0;
        DosWaitEventSem(hevQueued, SEM_INDEFINITE_WAIT);
        DosResetEventSem(hevQueued, &posts);
        serve_until_idle();
    }
}

// Waits, holding hmtxQueue, until a slot is free. False when an abort came first: the
// entry is then collected instead.
bool wait_for_space() {
    while (pendingCount.load() == QUEUE_SIZE) {
        ULONG posts = 0;
        DosResetEventSem(hevSpace, &posts);
        if (pendingCount.load() < QUEUE_SIZE)
            break;
        if (aborting.load())
            return false;
        DosWaitEventSem(hevSpace, SEM_INDEFINITE_WAIT);
    }
    return !aborting.load();
}

// Returns true when the entry went into the ring.
bool enqueue(const QueueEntry& entry) {
    if (recorded != nullptr) {
        recorded->push_back(entry);
        return true;
    }
    DosRequestMutexSem(hmtxQueue, SEM_INDEFINITE_WAIT);
    const bool queued = wait_for_space();
    if (queued) {
        const int32_t slot = writeIndex.load();
        queue[slot] = entry;
        writeIndex.store((slot + 1) % QUEUE_SIZE);
        pendingCount.fetch_add(1);
        DosPostEventSem(hevQueued);
    } else if (entry.kind != QUEUE_KIND_END && entry.kind != QUEUE_KIND_FINISH) {
        abortCollected.push_back(entry);
    }
    DosReleaseMutexSem(hmtxQueue);
    return queued;
}

void enqueue_keyboard(const QueueEntry& entry) {
    while (keyboardPending.load() == KEYBOARD_QUEUE_SIZE) {
        ULONG posts = 0;
        DosResetEventSem(hevKeyboardSpace, &posts);
        if (keyboardPending.load() < KEYBOARD_QUEUE_SIZE)
            break;
        DosWaitEventSem(hevKeyboardSpace, SEM_INDEFINITE_WAIT);
    }
    keyboardQueue[keyboardWriteIndex] = entry;
    keyboardWriteIndex = (keyboardWriteIndex + 1) % KEYBOARD_QUEUE_SIZE;
    keyboardPending.fetch_add(1);
    DosPostEventSem(hevQueued);
    DosPostEventSem(hevWake);
}

uint32_t whole_ticks(int timing) {
    return timing > 0 ? static_cast<uint32_t>(timing) : 0;
}

QueueEntry midi_entry(int timing, int channel, int type, int data1, int data2, int32_t kind) {
    QueueEntry entry{};
    entry.kind = kind;
    entry.bytes[0] = static_cast<BYTE>(timing & BYTE_MASK);
    entry.bytes[1] = static_cast<BYTE>((type & ~CHANNEL_MASK & BYTE_MASK) | (channel & CHANNEL_MASK));
    entry.bytes[2] = static_cast<BYTE>(data1 & DATA_MASK);
    if (kind == KIND_FOUR_BYTES)
        entry.bytes[3] = static_cast<BYTE>(data2 & DATA_MASK);
    entry.ticks = whole_ticks(timing);
    return entry;
}

// Notes and program changes from the keyboard's thread go out at once through their own
// ring; everything else takes its place in the file's ring.
void enqueue_message(const QueueEntry& entry) {
    if (QueueIsKeyboardThread())
        enqueue_keyboard(entry);
    else
        enqueue(entry);
}

void clear_ring() {
    ULONG posts = 0;
    DosResetEventSem(hevQueued, &posts);
    DosResetEventSem(hevSpace, &posts);
    writeIndex.store(0);
    readIndex.store(0);
    pendingCount.store(0);
}

// Waits until the output thread has answered the abort in force.
void await_abort_answer() {
    if (outputThread == 0)
        return;
    const uint32_t serial = abortSerial.load();
    while (abortAnswered.load() != serial) {
        DosWaitEventSem(hevAbortAnswered, SEM_INDEFINITE_WAIT);
        ULONG posts = 0;
        DosResetEventSem(hevAbortAnswered, &posts);
    }
}

}  // namespace

BOOL32 OutputOpen() {
    mpuHandle = MpuOpen(DEVICE_NAME, MODE_READ_WAITS);
    if (mpuHandle == nullptr)
        return 0;
    DosCreateEventSem(nullptr, &hevSpace, 0, 0);
    DosCreateEventSem(nullptr, &hevQueued, 0, 0);
    DosCreateEventSem(nullptr, &hevDrained, 0, 0);
    DosCreateMutexSem(nullptr, &hmtxQueue, 0, 0);
    DosCreateEventSem(nullptr, &hevFinished, 0, 0);
    DosCreateEventSem(nullptr, &hevWake, 0, 0);
    DosCreateEventSem(nullptr, &hevKeyboardSpace, 0, 0);
    DosCreateEventSem(nullptr, &hevAbortAnswered, 0, 0);
    MpuSetWakeSemaphore(mpuHandle, hevWake);

    writeIndex.store(0);
    readIndex.store(0);
    pendingCount.store(0);
    playing.store(0);
    clockMarks.store(0);
    keyboardWriteIndex = 0;
    keyboardReadIndex = 0;
    keyboardPending.store(0);
    keyboardThread.store(std::this_thread::get_id());
    relativeTempoWanted.store(NO_RELATIVE_TEMPO);
    aborting.store(false);
    abortSerial.store(0);
    abortAnswered.store(0);
    abortCollected.clear();
    out = output_state{};
    runStarting.store(true);
    return 1;
}

void OutputStart() {
    MpuCommandData(mpuHandle, MPU_ACTIVE_TRACKS, &ACTIVE_TRACK_1, 1);
    MpuCommand(mpuHandle, MPU_CLEAR_PLAY_COUNTERS);
    MpuCommand(mpuHandle, MPU_START_PLAY);
    runStarting.store(true);
    playing.store(1);
    if (outputThread == 0)
        DosCreateThread(&outputThread, OutputThread, 0, CREATE_READY, OUTPUT_STACK_BYTES);
    // On the virtual clock (a render) time waits for the thread: real-time priority would
    // gain nothing, and its refusal would only be noise.
    if (mpuHandle->info[INFO_CLOCK_MODE] == INFO_CLOCK_REAL)
        DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, OUTPUT_PRIORITY_DELTA, outputThread);
}

BOOL32 OutputSounding(MpuSounding* sounding) {
    if (mpuHandle == nullptr)
        return 0;
    return MpuReadSounding(mpuHandle, sounding) == 0 ? 1 : 0;
}

void OutputStop() {
    MpuWrite(mpuHandle, &MARK_HALT, 1);
    MpuCommand(mpuHandle, MPU_STOP_PLAY);
    MpuCommand(mpuHandle, MPU_CLEAR_PLAY_MAP);
    playing.store(0);
}

void OutputClose() {
    if (outputThread != 0) {
        DosKillThread(outputThread);
        outputThread = 0;
    }
    DosCloseEventSem(hevQueued);
    DosCloseEventSem(hevSpace);
    DosCloseEventSem(hevDrained);
    DosCloseMutexSem(hmtxQueue);
    DosCloseEventSem(hevFinished);
    DosCloseEventSem(hevKeyboardSpace);
    DosCloseEventSem(hevAbortAnswered);
    MpuSetWakeSemaphore(mpuHandle, 0);
    DosCloseEventSem(hevWake);
    MpuClose(mpuHandle);
    mpuHandle = nullptr;
    keyboardThread.store(std::thread::id{});
}

ULONG OutputStartRecording(const char* path, bool replace, char* reason, ULONG reasonSize) {
    if (mpuHandle == nullptr)
        return MPUERR_NOT_OPEN;
    const BYTE flags = replace ? MPU_RECORD_REPLACE : 0;
    return MpuStartRecording(mpuHandle, path, flags, reason, reasonSize);
}

ULONG OutputStopRecording(char* reason, ULONG reasonSize) {
    if (mpuHandle == nullptr)
        return MPUERR_NOT_OPEN;
    return MpuStopRecording(mpuHandle, reason, reasonSize);
}

ULONG OutputSetSound(const MpuSound& sound, char* reason, ULONG reasonSize) {
    if (mpuHandle == nullptr)
        return MPUERR_NOT_OPEN;
    return MpuSetSound(mpuHandle, &sound, reason, reasonSize);
}

BOOL32 OutputReadSound(MpuSound* sound) {
    if (mpuHandle == nullptr)
        return 0;
    return MpuReadSound(mpuHandle, sound) == 0 ? 1 : 0;
}

ULONG OutputSetOutputs(const char* outputs, char* reason, ULONG reasonSize) {
    if (mpuHandle == nullptr)
        return MPUERR_NOT_OPEN;
    return MpuSetOutputs(mpuHandle, outputs, reason, reasonSize);
}

std::string OutputReadOutputs() {
    // Large enough for any machine's ports: listing them again costs a second asking.
    std::string text(65536, '\0');
    for (;;) {
        if (mpuHandle == nullptr)
            return {};
        ULONG needed = 0;
        const ULONG rc = MpuReadOutputs(mpuHandle, text.data(), static_cast<ULONG>(text.size()), &needed);
        if (rc == MPUERR_BUFFER_SIZE && needed > text.size()) {
            text.resize(needed);
            continue;
        }
        if (rc != 0)
            return {};
        text.resize(std::strlen(text.c_str()));
        return text;
    }
}

void OutputSetRelativeTempo(BYTE value) {
    if (mpuHandle == nullptr)
        return;
    if (outputThread == 0) {
        MpuSetRelativeTempo(mpuHandle, value);
        return;
    }
    relativeTempoWanted.store(value);
    DosPostEventSem(hevQueued);
    DosPostEventSem(hevWake);
}

void QueueReset() {
    DosRequestMutexSem(hmtxQueue, SEM_INDEFINITE_WAIT);
    // Its callers have drained the ring first. Should entries remain, the output thread may
    // be in the middle of one: they are stopped as by an abort before the indices go back.
    if (!aborting.load() && pendingCount.load() > 0 && outputThread != 0)
        QueueAbort();
    if (aborting.load()) {
        // An abort that no take-back followed: what it collected is dropped with the ring.
        await_abort_answer();
        abortCollected.clear();
        clear_ring();
        aborting.store(false);
    } else {
        clear_ring();
    }
    runStarting.store(true);
    DosReleaseMutexSem(hmtxQueue);
}

void QueueNote(int timing, int channel, int note, int velocity, int on) {
    enqueue_message(midi_entry(timing, channel, STATUS_NOTE_ON, note, on != 0 ? velocity : 0,
                               KIND_FOUR_BYTES));
}

void QueueProgram(int timing, int channel, int program) {
    enqueue_message(midi_entry(timing, channel, STATUS_PROGRAM, program, 0, KIND_THREE_BYTES));
}

void QueueMessage2(int timing, int channel, int type, int data1, int data2) {
    enqueue(midi_entry(timing, channel, type, data1, data2, KIND_FOUR_BYTES));
}

void QueueMessage1(int timing, int channel, int type, int data1) {
    enqueue(midi_entry(timing, channel, type, data1, 0, KIND_THREE_BYTES));
}

void QueueCommand(int command, uint32_t ticks) {
    QueueEntry entry{};
    entry.kind = QUEUE_KIND_COMMAND;
    entry.bytes[0] = static_cast<BYTE>(command & BYTE_MASK);
    entry.ticks = ticks;
    enqueue(entry);
}

void QueueCommandData(int command, int data, uint32_t ticks) {
    QueueEntry entry{};
    entry.kind = QUEUE_KIND_COMMAND_DATA;
    entry.bytes[0] = static_cast<BYTE>(command & BYTE_MASK);
    entry.bytes[1] = static_cast<BYTE>(data & BYTE_MASK);  // command data goes whole
    entry.ticks = ticks;
    enqueue(entry);
}

void QueueSysEx(uint32_t ticks, const BYTE* data, uint32_t length) {
    QueueEntry entry{};
    entry.kind = QUEUE_KIND_SYSEX;
    entry.ticks = ticks;
    entry.data = data;
    entry.dataLength = length;
    enqueue(entry);
}

void QueueReplay(const QueueEntry& entry) {
    enqueue(entry);
}

namespace {

// The semaphore is reset before the marker goes in, so the post for this marker cannot be lost.
void put_marker_and_wait(int32_t kind, HEV hevReached, uint32_t ticks = 0) {
    QueueEntry marker{};
    marker.kind = kind;
    marker.ticks = ticks;
    if (recorded != nullptr) {
        recorded->push_back(marker);
        return;
    }
    ULONG posts = 0;
    DosResetEventSem(hevReached, &posts);
    if (enqueue(marker))
        DosWaitEventSem(hevReached, SEM_INDEFINITE_WAIT);
}

}  // namespace

void QueueDrain() {
    put_marker_and_wait(QUEUE_KIND_END, hevDrained);
}

void QueueFinish(uint32_t ticks) {
    put_marker_and_wait(QUEUE_KIND_FINISH, hevFinished, ticks);
}

void QueueAbort() {
    // The serial first: whoever sees the flag also sees the abort it stands for.
    if (!aborting.load()) {
        abortSerial.fetch_add(1);
        aborting.store(true);
    }
    // Wake whoever waits: a producer for space, the thread for entries or on the device,
    // and a drain or finish whose marker will not be reached now.
    DosPostEventSem(hevSpace);
    DosPostEventSem(hevQueued);
    DosPostEventSem(hevWake);
    DosPostEventSem(hevDrained);
    DosPostEventSem(hevFinished);
}

std::vector<QueueEntry> QueueTakeBack() {
    std::vector<QueueEntry> taken;
    DosRequestMutexSem(hmtxQueue, SEM_INDEFINITE_WAIT);
    if (!aborting.load()) {
        DosReleaseMutexSem(hmtxQueue);
        return taken;
    }
    await_abort_answer();
    if (abortHeldValid)
        taken.push_back(abortHeld);
    const int32_t pending = pendingCount.load();
    for (int32_t i = 0; i < pending; ++i) {
        QueueEntry entry = queue[(readIndex.load() + i) % QUEUE_SIZE];
        if (entry.kind == QUEUE_KIND_END || entry.kind == QUEUE_KIND_FINISH)
            continue;
        if (i == 0 && abortHeadPartial) {
            entry.ticks = abortHeadTicks;
            if (entry.kind > 0)
                entry.bytes[0] = static_cast<BYTE>(abortHeadTicks & BYTE_MASK);
        }
        taken.push_back(entry);
    }
    taken.insert(taken.end(), abortCollected.begin(), abortCollected.end());
    abortCollected.clear();
    clear_ring();
    aborting.store(false);
    DosReleaseMutexSem(hmtxQueue);
    return taken;
}

bool QueueIsKeyboardThread() {
    return keyboardThread.load() == std::this_thread::get_id();
}

void mpu::record_queue(std::vector<QueueEntry>* entries) {
    recorded = entries;
}

uint32_t OutputClockMarks() {
    return clockMarks.load();
}
