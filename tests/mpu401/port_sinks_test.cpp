// The port sinks behind the MPU401 device, as a program uses them: opened from
// TARNELIO_MIDI_OUT by DosOpen, fed through the driver's hand-off, closed by DosClose.
// Linked with mpu401_driver: the driver is registered before main.

#include "platform/mpu401/device_core.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/sinks/port_silence.h"
#include "platform/os/os.h"
#include "tests/support/smf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Both tests pass a sink list through the environment, so it has to be set before each DosOpen.
// The first test names two sinks in one list and compares the bytes read from a FIFO with those in
// a capture file. The second expects the open to fail and checks its return code and what it
// printed to stderr. Each test works in a temporary folder of its own, which also holds the FIFO.
APIRET open_device(const std::string& config, HFILE& hf) {
    setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
    ULONG action = 0;
    return DosOpen("MPU401", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                   OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
}

// 0xD0: the message goes to MIDI OUT at once.
APIRET send_now(HFILE hf, bytes message) {
    // The count travels twice: as the length of the parameter packet and, in two bytes, as the
    // data packet itself. It must therefore fit in 16 bits.
    uint16_t count = static_cast<uint16_t>(message.size());
    ULONG params_len = count;
    ULONG data_len = sizeof(count);
    return DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_COMMAND, mpu401::CMD_WANT_TO_SEND,
                       message.data(), count, &params_len, &count, sizeof(count), &data_len);
}

struct fifo_dir {
    fs::path folder;
    std::string fifo;
    fifo_dir() {
        // mkdtemp writes the unique name over the X's, so it needs a modifiable string.
        std::string pattern = testing::TempDir() + "port-sinks-XXXXXX";
        folder = mkdtemp(pattern.data());
        fifo = (folder / "midi").string();
        if (mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
    }
    ~fifo_dir() { fs::remove_all(folder); }
};

TEST(PortSinksThroughTheDriver, RawmidiGetsWhatTheCaptureGetsThenTheSilence) {
    fifo_dir dir;
    const std::string capture = (dir.folder / "capture.mid").string();
    // The reading end comes first, since the sink refuses a FIFO without a reader. O_NONBLOCK lets
    // this open return before there is a writer.
    const int reader = ::open(dir.fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    HFILE hf = 0;
    ASSERT_EQ(open_device("rawmidi:" + dir.fifo + ",smf:" + capture, hf), NO_ERROR);
    // Only now does the sink hold the writing end. Blocking reads therefore wait for data, and 0
    // means that the writer has closed.
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
    bytes received;
    std::thread drain([&] {
        uint8_t buffer[1024];
        ssize_t got;
        while ((got = ::read(reader, buffer, sizeof buffer)) > 0) {
            received.insert(received.end(), buffer, buffer + got);
        }
    });
    const std::vector<bytes> sent = {
        {0xC0, 19}, {0xB0, 7, 100}, {0x90, 60, 100}, {0x90, 64, 90}, {0x80, 60, 0}, {0x80, 64, 0},
    };
    for (const bytes& message : sent) ASSERT_EQ(send_now(hf, message), NO_ERROR);
    // Closing the device ends the drain loop, so it must precede the join. After the join,
    // received can be read without a lock.
    ASSERT_EQ(DosClose(hf), NO_ERROR);
    drain.join();
    ::close(reader);

    // The capture holds what the device played, the device's own silencing at close
    // included; the raw port has the same and then its closing messages.
    bytes played;
    for (const auto& message : testsupport::smf_read_timed(capture)) {
        played.insert(played.end(), message.bytes.begin(), message.bytes.end());
    }
    bytes expected_start;
    for (const bytes& message : sent) expected_start.insert(expected_start.end(), message.begin(), message.end());
    // Guards the iterator range below: the six messages make 2 + 5 * 3 = 17 bytes, and played must
    // hold at least those.
    ASSERT_GE(played.size(), expected_start.size());
    EXPECT_EQ(bytes(played.begin(), played.begin() + expected_start.size()), expected_start);

    bytes expected = played;
    for (const auto& message : mpu401::port_silence()) {
        expected.insert(expected.end(), message.begin(), message.end());
    }
    EXPECT_EQ(received, expected);
}

TEST(PortSinksThroughTheDriver, ASinkThatCannotOpenFailsTheOpenWithItsLine) {
    fifo_dir dir;
    struct row {
        const char* name;
        std::string config;
        std::string line_start;
    };
    std::vector<row> rows = {
        {"FIFO without reader", "rawmidi:" + dir.fifo,
         "MPU401: cannot open MIDI OUT sink rawmidi: no reader on FIFO " + dir.fifo + "\n"},
        {"no JACK server", "jack",
         "MPU401: cannot open MIDI OUT sink jack: cannot connect to JACK server: "},
    };
    // Where the sequencer node exists the open could succeed, so this row runs only without it.
    if (access("/dev/snd/seq", F_OK) != 0) {
        rows.push_back({"no ALSA sequencer", "alsa",
                        "MPU401: cannot open MIDI OUT sink alsa: cannot open ALSA sequencer: "});
    }
    // The process id keeps the name from matching a running server.
    setenv("JACK_DEFAULT_SERVER", ("tarnelio-absent-" + std::to_string(getpid())).c_str(), 1);
    for (const row& r : rows) {
        testing::internal::CaptureStderr();
        HFILE hf = 0;
        const APIRET rc = open_device(r.config, hf);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << r.name;
        if (rc == NO_ERROR) DosClose(hf);
        // rfind from position 0 can match only at the start, so this is a prefix test; the
        // system's reason may follow.
        EXPECT_EQ(said.rfind(r.line_start, 0), 0u) << r.name << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << r.name << ": " << said;
    }
    unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
