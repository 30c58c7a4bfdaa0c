#pragma once
// An exclusive lock between processes on a lock file, held while the object lives. The
// kernel drops it when its holder dies, so a killed program never leaves it taken.

#include <string>

namespace os {

class file_lock {
public:
    file_lock() = default;
    ~file_lock();
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;

    // Creates the lock file when it is missing (never through a link planted at its path) and
    // waits until no other process holds it; false with a reason a user can read.
    bool lock(const std::string& path, std::string& error);
    void unlock();

private:
    int fd_ = -1;
};

}  // namespace os
