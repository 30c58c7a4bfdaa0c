/*
 * Asks the RealtimeKit service over the system D-Bus to give one thread real-time scheduling. A
 * request opens its own bus connection, reads the service's two limits as properties, fits the
 * priority and the process's RLIMIT_RTTIME to them, and only then sends the call. Success is
 * judged by asking the kernel for the thread's policy afterwards. Failures come back as priority 0
 * with a reason in error.
 */
#include "platform/os/realtime_kit.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char* SERVICE = "org.freedesktop.RealtimeKit1";
constexpr const char* OBJECT = "/org/freedesktop/RealtimeKit1";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* DEFAULT_SYSTEM_BUS = "unix:path=/run/dbus/system_bus_socket";
// The service asks polkit before it answers; a stuck service must not hold up the caller's
// start for long.
constexpr int CALL_TIMEOUT_MS = 2000;

// libdbus wants an error initialised before use and still unset when passed in, so one object can
// serve several calls only while they succeed.
struct dbus_error {
    DBusError error;
    dbus_error() { dbus_error_init(&error); }
    ~dbus_error() { dbus_error_free(&error); }
    std::string text() const { return error.message ? error.message : "unknown D-Bus error"; }
};

// A connection of our own, not the process's shared one (Qt or FluidSynth may hold that),
// closed after the request.
struct private_connection {
    DBusConnection* connection = nullptr;
    // A private connection has to be closed by its owner before the last reference goes; unref
    // alone does not close it.
    ~private_connection()
    {
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }
};

// Owns one reference to a message, request or reply, so that every early return releases it.
struct message_ref {
    DBusMessage* message = nullptr;
    ~message_ref()
    {
        if (message)
            dbus_message_unref(message);
    }
};

// Blocks until the reply, an error or the timeout. An error reply also comes back as null, with
// its text in error. The request stays the caller's; a non-null reply is the caller's to unref.
DBusMessage* call(DBusConnection* connection, DBusMessage* request, std::string& error)
{
    dbus_error failure;
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection, request, CALL_TIMEOUT_MS, &failure.error);
    if (!reply)
        error = failure.text();
    return reply;
}

// One of the service's integer properties.
bool get_property(DBusConnection* connection, const char* name, int64_t& value, std::string& error)
{
    message_ref request{dbus_message_new_method_call(SERVICE, OBJECT, PROPERTIES, "Get")};
    if (!request.message) {
        error = "out of memory";
        return false;
    }
    // libdbus takes the address of the string pointer, not the string, so the name needs a
    // variable here.
    const char* interface = SERVICE;
    dbus_message_append_args(request.message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID);
    message_ref reply{call(connection, request.message, error)};
    if (!reply.message)
        return false;
    DBusMessageIter top, variant;
    if (!dbus_message_iter_init(reply.message, &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT) {
        error = std::string(name) + " is not a variant";
        return false;
    }
    dbus_message_iter_recurse(&top, &variant);
    // libdbus writes as many bytes as the wire type has, so each case reads into a variable of
    // exactly that width before widening.
    switch (dbus_message_iter_get_arg_type(&variant)) {
    case DBUS_TYPE_INT32: {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        value = v;
        return true;
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        value = v;
        return true;
    }
    default:
        error = std::string(name) + " is not an integer";
        return false;
    }
}

// The service refuses a process whose real-time threads could run longer than its limit
// without sleeping.
bool cap_rttime(int64_t rttime_usec_max, std::string& error)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        error = "cannot read RLIMIT_RTTIME";
        return false;
    }
    const rlim_t most = static_cast<rlim_t>(rttime_usec_max);
    // The soft limit cannot exceed the hard one, so a low enough hard limit settles both.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= most)
        return true;
    limit.rlim_max = most;
    // With most at 200000, an unlimited soft limit becomes 200000 and one of 100000 stays. The
    // lowered limits hold for the whole process, and without privilege the hard one cannot be
    // raised again.
    limit.rlim_cur = limit.rlim_cur == RLIM_INFINITY ? most : std::min(limit.rlim_cur, most);
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        error = "cannot lower RLIMIT_RTTIME";
        return false;
    }
    return true;
}

}  // namespace

namespace os {

int realtime_kit_make_realtime(long thread, int priority, std::string& error)
{
    dbus_threads_init_default();
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // An empty variable counts as unset.
    if (!address || !*address)
        address = DEFAULT_SYSTEM_BUS;
    // Declared before the messages below, so it is closed after they are released.
    private_connection bus;
    {
        dbus_error failure;
        bus.connection = dbus_connection_open_private(address, &failure.error);
        if (!bus.connection) {
            error = std::string("no system bus at ") + address + " (" + failure.text() + ")";
            return 0;
        }
        // Otherwise libdbus could end the whole process when the bus goes away.
        dbus_connection_set_exit_on_disconnect(bus.connection, FALSE);
        // The bus accepts no other message until this greeting has been made.
        if (!dbus_bus_register(bus.connection, &failure.error)) {
            error = "the system bus refused us (" + failure.text() + ")";
            return 0;
        }
    }
    int64_t max_priority = 0, rttime_usec_max = 0;
    if (!get_property(bus.connection, "MaxRealtimePriority", max_priority, error) ||
        !get_property(bus.connection, "RTTimeUSecMax", rttime_usec_max, error))
        return 0;
    // Asking for 70 where the service allows 20 requests 20; a result under 1 is refused below.
    const int asked = static_cast<int>(std::min<int64_t>(priority, max_priority));
    if (asked < 1) {
        error = "the service grants no real-time priority";
        return 0;
    }
    // Comes before the request, and stays in force even if the service then declines.
    if (!cap_rttime(rttime_usec_max, error))
        return 0;

    message_ref request{dbus_message_new_method_call(SERVICE, OBJECT, SERVICE, "MakeThreadRealtime")};
    if (!request.message) {
        error = "out of memory";
        return 0;
    }
    // The variables must have the exact widths of the declared D-Bus types, because libdbus reads
    // them through pointers.
    dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
    dbus_uint32_t level = static_cast<dbus_uint32_t>(asked);
    dbus_message_append_args(request.message, DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID);
    message_ref reply{call(bus.connection, request.message, error)};
    if (!reply.message)
        return 0;
    // What the kernel says, not what the service said.
    const int granted = realtime_priority(thread);
    if (granted < 1)
        error = "the service answered, but the thread is not real-time";
    return granted;
}

// The kernel's thread id, which the scheduler calls here take; a pthread_t would not do.
long current_kernel_thread()
{
    return gettid();
}

// 0 means not real-time or not readable; it cannot be mistaken for a real level, since Linux
// numbers those from 1.
int realtime_priority(long thread)
{
    const int policy = sched_getscheduler(static_cast<pid_t>(thread));
    if (policy < 0)
        return 0;
    // The kernel reports this flag joined to the policy; left in, SCHED_RR with it would match
    // neither test.
    const int base = policy & ~SCHED_RESET_ON_FORK;
    if (base != SCHED_RR && base != SCHED_FIFO)
        return 0;
    sched_param param{};
    if (sched_getparam(static_cast<pid_t>(thread), &param) != 0)
        return 0;
    return param.sched_priority;
}

}  // namespace os
