// Devices opened by name. Each open handle holds its instance through a shared_ptr, so a
// DosClose while another thread is still inside a call of the same handle only drops the
// table's reference; the instance goes when that call returns.

#include "platform/os/device.h"
#include "platform/os/handle_table.h"
#include "platform/os/os.h"

#include <cctype>
#include <map>

namespace {

struct driver_registry {
    std::mutex mutex;
    std::map<std::string, os::driver_open> drivers;  // by upper-case name
};

driver_registry& registry()
{
    static auto* r = new driver_registry;
    return *r;
}

os::handle_table<os::device>& files()
{
    static auto* table = new os::handle_table<os::device>;
    return *table;
}

// Device names on the old platform are not case-sensitive.
std::string upper(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

namespace os {

void register_driver(const std::string& name, driver_open open)
{
    driver_registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.drivers[upper(name)] = std::move(open);
}

}  // namespace os

APIRET DosOpen(PSZ name, HFILE* phf, ULONG* pulAction, ULONG /*cbFile*/, ULONG /*ulAttribute*/,
               ULONG /*fsOpenFlags*/, ULONG /*fsOpenMode*/, PVOID /*peaop2*/)
{
    if (!name || !phf)
        return ERROR_INVALID_PARAMETER;
    os::driver_open open;
    {
        driver_registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.drivers.find(upper(name));
        if (it == r.drivers.end())
            return ERROR_FILE_NOT_FOUND;
        open = it->second;
    }
    // Outside the registry lock: opening a device may take a while (sinks, threads).
    std::unique_ptr<os::device> instance;
    const APIRET rc = open(instance);
    if (rc != NO_ERROR)
        return rc;
    if (!instance)
        return ERROR_FILE_NOT_FOUND;
    const HFILE hf = files().add(std::shared_ptr<os::device>(std::move(instance)));
    if (hf == 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phf = hf;
    if (pulAction)
        *pulAction = FILE_EXISTED;
    return NO_ERROR;
}

APIRET DosDevIOCtl(HFILE hf, ULONG category, ULONG function, PVOID pParams, ULONG cbParmLenMax,
                   ULONG* pcbParmLen, PVOID pData, ULONG cbDataLenMax, ULONG* pcbDataLen)
{
    std::shared_ptr<os::device> dev = files().find(hf);
    if (!dev)
        return ERROR_INVALID_HANDLE;
    return dev->ioctl(category, function, pParams, cbParmLenMax, pcbParmLen, pData, cbDataLenMax,
                      pcbDataLen);
}

APIRET DosRead(HFILE hf, PVOID pBuffer, ULONG cbRead, ULONG* pcbActual)
{
    std::shared_ptr<os::device> dev = files().find(hf);
    if (!dev)
        return ERROR_INVALID_HANDLE;
    ULONG actual = 0;
    const APIRET rc = dev->read(pBuffer, cbRead, &actual);
    if (pcbActual)
        *pcbActual = actual;
    return rc;
}

APIRET DosWrite(HFILE hf, const void* pBuffer, ULONG cbWrite, ULONG* pcbActual)
{
    std::shared_ptr<os::device> dev = files().find(hf);
    if (!dev)
        return ERROR_INVALID_HANDLE;
    ULONG actual = 0;
    const APIRET rc = dev->write(pBuffer, cbWrite, &actual);
    if (pcbActual)
        *pcbActual = actual;
    return rc;
}

APIRET DosClose(HFILE hf)
{
    std::shared_ptr<os::device> dev = files().remove(hf);
    return dev ? NO_ERROR : ERROR_INVALID_HANDLE;
}
