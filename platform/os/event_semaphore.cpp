// Event semaphores with the old platform's post counts: a post adds one, a wait returns as
// long as the count is above zero and leaves it alone, and a reset clears it and reports how
// many posts it took away.

#include "platform/os/device.h"
#include "platform/os/handle_table.h"
#include "platform/os/os.h"
#include "platform/os/spin_wait.h"

#include <atomic>
#include <utility>
#include <vector>

namespace {

// The old platform stops counting at 65535 posts.
constexpr ULONG max_post_count = 0xFFFF;

struct event_sem {
    std::mutex mutex;
    std::condition_variable cv;
    // Changed under mutex; atomic so that a waiter can poll it before taking the lock.
    std::atomic<ULONG> count{0};
    // Threads asleep on cv (under mutex): a post with none wakes nobody and costs no call.
    int sleepers = 0;
    bool closed = false;

    // Separate from mutex so that listeners run outside the semaphore's lock, while a
    // removal still waits for a call in progress.
    std::mutex listener_mutex;
    std::vector<std::pair<os::listener_id, std::function<void()>>> listeners;
    std::atomic<bool> has_listeners{false};
};

os::handle_table<event_sem>& sems()
{
    static auto* table = new os::handle_table<event_sem>;
    return *table;
}

std::atomic<os::listener_id> next_listener_id{1};

std::chrono::steady_clock::time_point deadline_after(ULONG timeout_ms)
{
    if (timeout_ms == SEM_INDEFINITE_WAIT)
        return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

APIRET DosCreateEventSem(PSZ /*name*/, HEV* phev, ULONG /*attr*/, BOOL32 posted)
{
    if (!phev)
        return ERROR_INVALID_PARAMETER;
    auto sem = std::make_shared<event_sem>();
    sem->count = posted ? 1 : 0;
    const HEV hev = sems().add(std::move(sem));
    if (hev == 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phev = hev;
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev)
{
    std::shared_ptr<event_sem> sem = sems().find(hev);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    APIRET rc = NO_ERROR;
    bool wake = false;
    {
        std::lock_guard lock(sem->mutex);
        if (sem->closed)
            return ERROR_INVALID_HANDLE;
        const ULONG count = sem->count.load(std::memory_order_relaxed);
        if (count >= max_post_count)
            return ERROR_TOO_MANY_POSTS;
        // Posting a posted semaphore still counts; the old platform just says so.
        if (count > 0)
            rc = ERROR_ALREADY_POSTED;
        sem->count.store(count + 1, std::memory_order_release);
        wake = sem->sleepers > 0;
    }
    if (wake)
        sem->cv.notify_all();
    if (sem->has_listeners) {
        std::lock_guard lock(sem->listener_mutex);
        for (auto& listener : sem->listeners)
            listener.second();
    }
    return rc;
}

APIRET DosWaitEventSem(HEV hev, ULONG timeout_ms)
{
    std::shared_ptr<event_sem> sem = sems().find(hev);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    // Hand-offs between threads are answered within microseconds while music plays.
    if (timeout_ms != SEM_IMMEDIATE_RETURN)
        os::spin_until([&] { return sem->count.load(std::memory_order_acquire) > 0; });
    std::unique_lock lock(sem->mutex);
    const auto done = [&] { return sem->count.load(std::memory_order_relaxed) > 0 || sem->closed; };
    bool ready = done();
    if (ready) {
        // As os::wait_until would: a killed thread ends at its wait, posted or not.
        os::enter_wait();
    } else {
        ++sem->sleepers;
        struct leave {
            int& sleepers;
            ~leave() { --sleepers; }  // under the lock, also when a kill unwinds the wait
        } left{sem->sleepers};
        ready = os::wait_until(lock, sem->cv, deadline_after(timeout_ms), done);
    }
    if (sem->closed)
        return ERROR_INVALID_HANDLE;
    return ready ? NO_ERROR : ERROR_TIMEOUT;
}

APIRET DosResetEventSem(HEV hev, ULONG* ppostCount)
{
    std::shared_ptr<event_sem> sem = sems().find(hev);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    if (sem->closed)
        return ERROR_INVALID_HANDLE;
    const ULONG taken = sem->count.exchange(0, std::memory_order_relaxed);
    if (ppostCount)
        *ppostCount = taken;
    return taken == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

APIRET DosQueryEventSem(HEV hev, ULONG* ppostCount)
{
    if (!ppostCount)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<event_sem> sem = sems().find(hev);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    std::lock_guard lock(sem->mutex);
    *ppostCount = sem->count;
    return NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev)
{
    std::shared_ptr<event_sem> sem = sems().remove(hev);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    {
        std::lock_guard lock(sem->mutex);
        sem->closed = true;
    }
    // A thread still waiting gets ERROR_INVALID_HANDLE rather than sleeping forever.
    sem->cv.notify_all();
    std::lock_guard lock(sem->listener_mutex);
    sem->listeners.clear();
    sem->has_listeners = false;
    return NO_ERROR;
}

namespace os {

listener_id add_post_listener(HEV hev, std::function<void()> fn)
{
    std::shared_ptr<event_sem> sem = sems().find(hev);
    if (!sem)
        return 0;
    const listener_id id = next_listener_id++;
    std::lock_guard lock(sem->listener_mutex);
    sem->listeners.emplace_back(id, std::move(fn));
    sem->has_listeners = true;
    return id;
}

void remove_post_listener(HEV hev, listener_id id)
{
    std::shared_ptr<event_sem> sem = sems().find(hev);
    if (!sem)
        return;
    std::lock_guard lock(sem->listener_mutex);
    std::erase_if(sem->listeners, [id](const auto& listener) { return listener.first == id; });
    sem->has_listeners = !sem->listeners.empty();
}

ULONG post_count(HEV hev)
{
    std::shared_ptr<event_sem> sem = sems().find(hev);
    if (!sem)
        return 0;
    std::lock_guard lock(sem->mutex);
    return sem->count;
}

}  // namespace os
