#pragma once
// Kernel services of the old platform over POSIX: threads, event and mutex semaphores,
// and devices opened by name from a registry of drivers.

#include <cstdint>

using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using BYTE = uint8_t;
using BOOL32 = uint32_t;
using APIRET = ULONG;
using PVOID = void*;
using PSZ = const char*;

using TID = ULONG;
using HEV = ULONG;
using HMTX = ULONG;
using HFILE = ULONG;
using PFNTHREAD = void (*)(ULONG param);

// Return codes (0 is success).
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_SEM_TIMEOUT = 121;
constexpr APIRET ERROR_NOT_OWNER = 288;
constexpr APIRET ERROR_THREAD_NOT_TERMINATED = 294;
constexpr APIRET ERROR_TOO_MANY_POSTS = 298;
constexpr APIRET ERROR_ALREADY_POSTED = 299;
constexpr APIRET ERROR_ALREADY_RESET = 300;
constexpr APIRET ERROR_INVALID_THREADID = 309;
constexpr APIRET ERROR_TIMEOUT = 640;

constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;
constexpr ULONG SEM_IMMEDIATE_RETURN = 0;
constexpr ULONG DCWW_WAIT = 0;
constexpr ULONG DCWW_NOWAIT = 1;
constexpr ULONG CREATE_READY = 0;
constexpr ULONG STACK_COMMITTED = 2;

constexpr ULONG PRTYS_PROCESS = 0;
constexpr ULONG PRTYS_THREAD = 2;
constexpr ULONG PRTYC_NOCHANGE = 0;
constexpr ULONG PRTYC_IDLETIME = 1;
constexpr ULONG PRTYC_REGULAR = 2;
constexpr ULONG PRTYC_TIMECRITICAL = 3;
constexpr ULONG PRTYC_FOREGROUNDSERVER = 4;

// Threads. Every thread gets at least 256 KiB of stack whatever cbStack asks for.
APIRET DosCreateThread(TID* ptid, PFNTHREAD pfn, ULONG param, ULONG flags, ULONG cbStack);
// Waits for *ptid to end (DCWW_WAIT) and returns at once for a thread that has ended or was
// already waited for (NO_ERROR; thread ids are never reused). Any number of threads may wait
// for the same thread. DCWW_NOWAIT answers ERROR_THREAD_NOT_TERMINATED while it runs.
APIRET DosWaitThread(TID* ptid, ULONG option);
// Cooperative: marks the thread killed and wakes it; the thread ends at its current or next
// blocking call of this layer (semaphore wait, mutex request, device read, DosSleep) by
// unwinding to its entry. Returns once the thread has ended. Killing the calling thread
// itself is refused.
APIRET DosKillThread(TID tid);
// PRTYC_TIMECRITICAL asks for SCHED_FIFO and falls back to normal priority with a 1 ns timer
// slack. id 0 is the calling thread.
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id);
APIRET DosSleep(ULONG msec);

// Event semaphores count posts: a post adds one, a wait returns while the count is above
// zero, a reset clears it and reports how many posts it took away. Posting a posted
// semaphore counts and answers ERROR_ALREADY_POSTED; resetting a reset one answers
// ERROR_ALREADY_RESET. A wait that times out answers ERROR_TIMEOUT; closing a semaphore
// ends the waits on it with ERROR_INVALID_HANDLE. Names are not supported (all private).
APIRET DosCreateEventSem(PSZ name, HEV* phev, ULONG attr, BOOL32 posted);
APIRET DosPostEventSem(HEV hev);
APIRET DosWaitEventSem(HEV hev, ULONG timeout_ms);
APIRET DosResetEventSem(HEV hev, ULONG* ppostCount);
APIRET DosQueryEventSem(HEV hev, ULONG* ppostCount);
APIRET DosCloseEventSem(HEV hev);

// Mutex semaphores are recursive for their owning thread; a release by another thread
// answers ERROR_NOT_OWNER.
APIRET DosCreateMutexSem(PSZ name, HMTX* phmtx, ULONG attr, BOOL32 owned);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeout_ms);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);

// Devices: the name selects a driver registered with os::register_driver (device.h).
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG FILE_NORMAL = 0;
constexpr ULONG FILE_EXISTED = 1;  // the action DosOpen reports for a device

APIRET DosOpen(PSZ name, HFILE* phf, ULONG* pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PVOID peaop2);
APIRET DosDevIOCtl(HFILE hf, ULONG category, ULONG function, PVOID pParams, ULONG cbParmLenMax,
                   ULONG* pcbParmLen, PVOID pData, ULONG cbDataLenMax, ULONG* pcbDataLen);
APIRET DosRead(HFILE hf, PVOID pBuffer, ULONG cbRead, ULONG* pcbActual);
APIRET DosWrite(HFILE hf, const void* pBuffer, ULONG cbWrite, ULONG* pcbActual);
APIRET DosClose(HFILE hf);
