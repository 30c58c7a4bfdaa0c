#pragma once
// Real-time priority from the desktop's RealtimeKit service (org.freedesktop.RealtimeKit1 on
// the system bus), for a user without the rights to take it: the service makes the thread
// SCHED_RR within the limits it sets, after checking that the process has capped how long a
// real-time thread may run without sleeping (RLIMIT_RTTIME).

#include <string>

namespace os {

// Asks RealtimeKit to make thread (a kernel thread id of this process) real-time at priority,
// or at the service's MaxRealtimePriority when that is lower. RLIMIT_RTTIME is lowered to the
// service's RTTimeUSecMax first, for the whole process. The priority granted, or 0 with the
// reason in error. The system bus is DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
int realtime_kit_make_realtime(long thread, int priority, std::string& error);

// The kernel's id of the calling thread.
long current_kernel_thread();

// The priority of thread (a kernel thread id) when it runs SCHED_FIFO or SCHED_RR, else 0.
int realtime_priority(long thread);

}  // namespace os
