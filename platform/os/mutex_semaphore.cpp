// Mutex semaphores: recursive for the owning thread, released by as many
// DosReleaseMutexSem calls as it was requested.

#include "platform/os/device.h"
#include "platform/os/handle_table.h"
#include "platform/os/os.h"

#include <thread>

namespace {

// The semaphore is free while owner holds the default id, and requests counts what the owner has
// yet to release. Once the handle is in the table, these fields are read and changed under mutex.
struct mutex_sem {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id owner;  // default-constructed: not owned
    ULONG requests = 0;
    bool closed = false;
};

os::handle_table<mutex_sem>& mutexes()
{
    // Allocated and never deleted, so a thread still running during static destruction finds the
    // table intact.
    static auto* table = new os::handle_table<mutex_sem>;
    return *table;
}

}  // namespace

APIRET DosCreateMutexSem(PSZ /*name*/, HMTX* phmtx, ULONG /*attr*/, BOOL32 owned)
{
    if (!phmtx)
        return ERROR_INVALID_PARAMETER;
    auto sem = std::make_shared<mutex_sem>();
    if (owned) {
        sem->owner = std::this_thread::get_id();
        sem->requests = 1;
    }
    const HMTX hmtx = mutexes().add(std::move(sem));
    if (hmtx == 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phmtx = hmtx;
    return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeout_ms)
{
    // This reference keeps the semaphore alive through the wait, even if another thread closes the
    // handle meanwhile.
    std::shared_ptr<mutex_sem> sem = mutexes().find(hmtx);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(sem->mutex);
    // A second request by the owner makes requests 2 without waiting, so two releases are then
    // needed.
    if (sem->owner == self && !sem->closed) {
        ++sem->requests;
        return NO_ERROR;
    }
    // A timeout of 0 gives a deadline of now; a free semaphore is still taken, because the
    // condition is tested before any sleep.
    const auto deadline = timeout_ms == SEM_INDEFINITE_WAIT
                              ? std::chrono::steady_clock::time_point::max()
                              : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool free = os::wait_until(lock, sem->cv, deadline, [&] {
        return sem->owner == std::thread::id() || sem->closed;
    });
    // Tested before free, since closing also makes the wait condition true and a closed semaphore
    // must not gain an owner.
    if (sem->closed)
        return ERROR_INVALID_HANDLE;
    if (!free)
        return ERROR_TIMEOUT;
    sem->owner = self;
    sem->requests = 1;
    return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx)
{
    std::shared_ptr<mutex_sem> sem = mutexes().find(hmtx);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    {
        std::lock_guard lock(sem->mutex);
        if (sem->owner != std::this_thread::get_id())
            return ERROR_NOT_OWNER;
        if (--sem->requests > 0)
            return NO_ERROR;
        sem->owner = std::thread::id();
    }
    // All of them: a waiter that is killed meanwhile must not swallow the only wake-up.
    sem->cv.notify_all();
    return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX hmtx)
{
    std::shared_ptr<mutex_sem> sem = mutexes().remove(hmtx);
    if (!sem)
        return ERROR_INVALID_HANDLE;
    {
        std::lock_guard lock(sem->mutex);
        // Set under the mutex, so a waiter cannot test the flag, miss the wake-up and then sleep
        // on.
        sem->closed = true;
    }
    sem->cv.notify_all();
    return NO_ERROR;
}
