// Linked whole-archive through mpu401_driver: registers the driver before main, as a system
// loads its device drivers before any program runs.
#include "platform/mpu401/driver.h"

namespace {

[[maybe_unused]] const bool installed = [] {
    mpu401::install_driver();
    return true;
}();

}  // namespace
