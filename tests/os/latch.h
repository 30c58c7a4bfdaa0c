#pragma once
// Cross-thread test helpers: a one-shot flag awaited with a time limit, and a guard that
// turns a call that never returns into a clear failure instead of a silent ctest timeout.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/os/os.h"

namespace os_test {

constexpr auto time_limit = std::chrono::seconds(10);

struct latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool is_set = false;

    void set()
    {
        {
            std::lock_guard lock(mutex);
            is_set = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = time_limit)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return is_set; });
    }
    bool peek()
    {
        std::lock_guard lock(mutex);
        return is_set;
    }
};

// Runs fn on a helper thread and returns its result; if fn has not returned within the time
// limit the process ends with a message naming what hung.
template <typename Fn>
auto must_return(const char* what, Fn fn)
{
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(time_limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what,
                     static_cast<long long>(time_limit.count()));
        std::_Exit(1);
    }
    runner.join();
    return result.get();
}

// DosCreateThread passes a 32-bit parameter; the body is kept here under that number.
inline TID start_thread(std::function<void()> body, ULONG stack_bytes = 8192)
{
    static std::mutex mutex;
    static std::map<ULONG, std::function<void()>> bodies;
    static ULONG next_key = 1;
    ULONG key;
    {
        std::lock_guard lock(mutex);
        key = next_key++;
        bodies[key] = std::move(body);
    }
    auto entry = [](ULONG param) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex);
            fn = std::move(bodies[param]);
            bodies.erase(param);
        }
        fn();
    };
    TID tid = 0;
    if (DosCreateThread(&tid, entry, key, CREATE_READY, stack_bytes) != NO_ERROR)
        return 0;
    return tid;
}

}  // namespace os_test
