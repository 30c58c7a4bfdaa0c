// The program as a screen reader finds it over AT-SPI, the desktop's accessibility bus:
// the real tarnelio on an X server of its own, with a session bus and the AT-SPI bus and
// registry of the test's own, read from outside through libatspi as Orca or Accerciser read
// it. Skips where Xvfb, the D-Bus daemon or the AT-SPI services are not installed.
#include "tests/ui/program_process.h"

#include <gtest/gtest.h>

#include <atspi/atspi.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr char BUS_LAUNCHER[] = "/usr/libexec/at-spi-bus-launcher";
constexpr char REGISTRY[] = "/usr/libexec/at-spi2-registryd";

std::string Text(gchar* owned)
{
    const std::string s = owned ? owned : "";
    g_free(owned);
    return s;
}

std::string NameOf(AtspiAccessible* a)
{
    return Text(atspi_accessible_get_name(a, nullptr));
}

// The first accessible named `name` at most `depth` levels below `from`, with a reference
// the caller releases; null when there is none.
AtspiAccessible* Find(AtspiAccessible* from, const std::string& name, int depth)
{
    if (NameOf(from) == name)
        return static_cast<AtspiAccessible*>(g_object_ref(from));
    if (depth == 0)
        return nullptr;
    const gint count = atspi_accessible_get_child_count(from, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(from, i, nullptr);
        if (!child)
            continue;
        AtspiAccessible* found = Find(child, name, depth - 1);
        g_object_unref(child);
        if (found)
            return found;
    }
    return nullptr;
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

class Atspi : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", BUS_LAUNCHER, REGISTRY})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
        dir = uitest::scratch_dir("atspi");
        x = uitest::start_x_server(dir);
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        // A session bus of the test's own: its address, then the daemon's pid.
        const std::string bus = uitest::command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        const size_t line = bus.find('\n');
        ASSERT_NE(line, std::string::npos) << "dbus-daemon did not start";
        address = bus.substr(0, line);
        daemon = std::atoi(bus.c_str() + line + 1);
        ASSERT_GT(daemon, 0);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        setenv("DISPLAY", x.display.c_str(), 1);
        const std::map<std::string, std::string> env{{"DISPLAY", x.display}, {"DBUS_SESSION_BUS_ADDRESS", address}};
        launcher = uitest::start_program({"--launch-immediately"}, dir, env, {}, BUS_LAUNCHER).pid;
        registry = uitest::start_program({}, dir, env, {}, REGISTRY).pid;
        std::map<std::string, std::string> app_env = env;
        app_env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        app_env["TARNELIO_MIDI_OUT"] = "null";
        app_env["TARNELIO_INI"] = dir + "/tarnelio.ini";
        app = uitest::start_program({}, dir, app_env, {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
        ASSERT_EQ(atspi_init(), 0);
    }
    void TearDown() override
    {
        if (piano)
            g_object_unref(piano);
        if (app.pid > 0) {
            kill(app.pid, SIGTERM);
            uitest::wait_program(app, 20s);
        }
        Stop(registry);
        Stop(launcher);
        Stop(daemon);
        uitest::stop_x_server(x);
        atspi_exit();
    }

    // The piano, once the program's window is on the bus.
    AtspiAccessible* Piano()
    {
        uitest::wait_until(
            [&] {
                AtspiAccessible* desktop = atspi_get_desktop(0);
                piano = Find(desktop, "Piano", 4);
                g_object_unref(desktop);
                return piano != nullptr;
            },
            30s);
        return piano;
    }

    std::string dir;
    uitest::x_server x;
    std::string address;
    pid_t daemon = -1, launcher = -1, registry = -1;
    uitest::program_child app;
    AtspiAccessible* piano = nullptr;
};

TEST_F(Atspi, ThePianoItsKeysAndItsLampsAreOnTheBus)
{
    ASSERT_NE(Piano(), nullptr) << "no accessible named Piano came: " << uitest::read_text(app.err_path);
    EXPECT_EQ(atspi_accessible_get_role(piano, nullptr), ATSPI_ROLE_PANEL);
    EXPECT_NE(Text(atspi_accessible_get_description(piano, nullptr)).find("Enter plays"), std::string::npos);
    // 85 keys, then the two spin buttons, the two lamps and what the strip shows beyond them.
    ASSERT_GE(atspi_accessible_get_child_count(piano, nullptr), 89);
    struct row {
        int index;
        const char* name;
        AtspiRole role;
    };
    const row rows[] = {{0, "C1", ATSPI_ROLE_PUSH_BUTTON},  {36, "C4", ATSPI_ROLE_PUSH_BUTTON},
                        {37, "C#4", ATSPI_ROLE_PUSH_BUTTON}, {84, "C8", ATSPI_ROLE_PUSH_BUTTON},
                        {85, "", ATSPI_ROLE_SPIN_BUTTON},    {87, "SUS off", ATSPI_ROLE_LABEL},
                        {88, "PB off", ATSPI_ROLE_LABEL}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.index);
        AtspiAccessible* child = atspi_accessible_get_child_at_index(piano, r.index, nullptr);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(NameOf(child), r.name);
        EXPECT_EQ(atspi_accessible_get_role(child, nullptr), r.role);
        AtspiComponent* component = atspi_accessible_get_component_iface(child);
        ASSERT_NE(component, nullptr);
        AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
        ASSERT_NE(rect, nullptr);
        EXPECT_GT(rect->width, 0);
        EXPECT_GT(rect->height, 0);
        g_free(rect);
        g_object_unref(component);
        if (r.role == ATSPI_ROLE_PUSH_BUTTON) {
            AtspiStateSet* states = atspi_accessible_get_state_set(child);
            EXPECT_TRUE(atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE));
            EXPECT_FALSE(atspi_state_set_contains(states, ATSPI_STATE_PRESSED));
            g_object_unref(states);
        }
        g_object_unref(child);
    }
    // A black key lies over its white neighbours: the point in its middle is the black key.
    AtspiComponent* component = atspi_accessible_get_component_iface(piano);
    AtspiAccessible* c_sharp = atspi_accessible_get_child_at_index(piano, 37, nullptr);
    AtspiComponent* key = atspi_accessible_get_component_iface(c_sharp);
    AtspiRect* rect = atspi_component_get_extents(key, ATSPI_COORD_TYPE_SCREEN, nullptr);
    AtspiAccessible* at = atspi_component_get_accessible_at_point(component, rect->x + rect->width / 2,
                                                                  rect->y + rect->height / 2,
                                                                  ATSPI_COORD_TYPE_SCREEN, nullptr);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(NameOf(at), "C#4");
    g_object_unref(at);
    g_free(rect);
    g_object_unref(key);
    g_object_unref(c_sharp);
    g_object_unref(component);
}

}  // namespace
