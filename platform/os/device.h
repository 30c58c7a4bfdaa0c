#pragma once
// The driver side of DosOpen and friends, and the waiting primitive that makes a driver's
// blocking read end when its thread is killed.

#include "platform/os/os.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace os {

// One open instance of a device. Destroyed by DosClose, or, when another thread is inside a
// call of the same handle at that moment, as soon as that call returns.
struct device {
    virtual ~device() = default;
    virtual APIRET ioctl(ULONG category, ULONG function, void* params, ULONG params_max,
                         ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) = 0;
    virtual APIRET read(void* buffer, ULONG count, ULONG* actual) = 0;
    virtual APIRET write(const void* buffer, ULONG count, ULONG* actual) = 0;
};

// Opens an instance, or returns an error code for DosOpen to pass on.
using driver_open = std::function<APIRET(std::unique_ptr<device>& instance)>;

// Registers (or replaces) the driver behind a device name.
void register_driver(const std::string& name, driver_open open);

// Thrown on a killed thread by every blocking call of this layer; caught by the thread's
// entry wrapper. Not derived from std::exception, so no catch of those swallows it.
struct thread_killed {};

// Waits on cv (with lock held on entry and exit) until done() holds or the deadline passes;
// returns done(). Throws thread_killed when the calling thread is killed meanwhile. Every
// blocking wait inside a driver goes through here.
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

// Calls fn (on the posting thread, outside the semaphore's own lock) after every post of
// hev, until the semaphore is closed or remove_post_listener is called. Lets a driver end a
// blocking read when the host posts a wake-up semaphore. remove_post_listener returns only
// after a call in progress has finished, so do not call it while holding a lock the listener
// takes; a listener must not post the same semaphore. add_post_listener returns 0 for an
// invalid handle.
using listener_id = uint64_t;
listener_id add_post_listener(HEV hev, std::function<void()> fn);
void remove_post_listener(HEV hev, listener_id id);

// The post count of hev without changing it; 0 for an invalid handle.
ULONG post_count(HEV hev);

// True when the calling thread has been killed (for loops that block elsewhere).
bool current_thread_killed();

// What every wait does first, one that need not sleep too: a killed thread ends here
// (thread_killed is thrown), and a timer slack that another thread asked for is applied.
void enter_wait();

}  // namespace os
