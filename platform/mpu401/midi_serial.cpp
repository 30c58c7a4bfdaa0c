#include "platform/mpu401/midi_serial.h"

// termios2 and BOTHER, the kernel's interface for a baud rate that has no Bxxx constant.
// <termios.h> must stay out: it defines the same names differently.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace mpu401 {
namespace {

constexpr unsigned MIDI_BAUD = 31250;

}  // namespace

// A serial port carries MIDI at 31250 baud, raw 8N1 with no flow control and no output
// processing. Linux takes any rate through termios2 with BOTHER; a port whose hardware
// cannot get near it reports another rate back, which is refused rather than played wrong.
std::string set_midi_serial(int fd, const std::string& path) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return "cannot read the serial settings of " + path + ": " + std::strerror(errno);
    }
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    settings.c_ospeed = MIDI_BAUD;
    settings.c_ispeed = MIDI_BAUD;
    if (ioctl(fd, TCSETS2, &settings) != 0) {
        return "cannot set " + path + " to 31250 baud: " + std::strerror(errno);
    }
    termios2 actual{};
    if (ioctl(fd, TCGETS2, &actual) == 0 && actual.c_ospeed != MIDI_BAUD) {
        return path + " cannot run at 31250 baud (it runs at " + std::to_string(actual.c_ospeed) +
               ")";
    }
    return {};
}

}  // namespace mpu401
