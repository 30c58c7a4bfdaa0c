/*
 * Holds an exclusive flock on a file through one descriptor, from lock() until unlock() or
 * destruction.
 */
#include "platform/os/file_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace os {

file_lock::~file_lock()
{
    unlock();
}

bool file_lock::lock(const std::string& path, std::string& error)
{
    // A lock already held is given up first, even if taking the new one then fails.
    unlock();
    // O_CLOEXEC keeps an exec'd program from inheriting the descriptor and so prolonging the lock.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = "cannot create the lock file " + path + ": " + std::strerror(errno);
        return false;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        // The text is built before unlock(), whose close may change errno.
        error = "cannot lock " + path + ": " + std::strerror(errno);
        unlock();
        return false;
    }
    return true;
}

void file_lock::unlock()
{
    if (fd_ < 0)
        return;
    ::close(fd_);  // closing the last descriptor releases the lock
    fd_ = -1;
}

}  // namespace os
