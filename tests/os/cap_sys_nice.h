#pragma once
// Gives up the right to raise scheduling priority for good (effective, permitted and
// inheritable), so what runs after has only RealtimeKit to ask, as an ordinary user's
// process has.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os_test {

inline bool drop_cap_sys_nice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    data[CAP_SYS_NICE / 32].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace os_test
