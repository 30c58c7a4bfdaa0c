// The session bus layer on a bus of the test's own: a second start's Open reaches the window
// (kept until the window is there), MPRIS answers introspection and properties from the
// window's state, its methods reach the window's calls, and the signals tell what changed.
// The test speaks to the layer from a connection of its own, as another program would.
#include "platform/pm/media_bus.h"
#include "platform/pm/pm.h"
#include "tests/support/session_bus.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QTest>

#include <string>
#include <vector>

namespace {

// The well-known bus name that Mpris() calls and WatchSignals() watches; the Player interface
// below has a similar name but is no bus name.
constexpr char MPRIS[] = "org.mpris.MediaPlayer2.tarnelio";
constexpr char MPRIS_PATH[] = "/org/mpris/MediaPlayer2";
constexpr char PLAYER[] = "org.mpris.MediaPlayer2.Player";
constexpr char PROPERTIES[] = "org.freedesktop.DBus.Properties";

// What the window's calls were asked, and the state they show.
std::vector<std::vector<std::string>> opens;
// Holds the calls without a result, in order, so one comparison checks both which were made and
// their sequence.
std::vector<std::string> asked;
std::vector<std::string> seeks;
// The layer gets a copy of this whenever it asks for the state, so a test changes what the bus
// shows by writing here.
pm::media_state shown;
// What both seek calls return. A test that expects a Seeked signal puts a position in microseconds
// here; SetUp does not reset it, so that test sets -1 again itself.
int64_t seekAnswer = -1;
int64_t position = 0;

// The lambdas capture nothing and work on the variables above, not on the fixture, so the layer
// can keep them after the test that passed them is over.
pm::media_calls Calls()
{
    pm::media_calls calls{};
    calls.open = [](const std::vector<std::string>& files) { opens.push_back(files); };
    calls.raise = [] { asked.push_back("raise"); };
    calls.quit = [] { asked.push_back("quit"); };
    calls.play = [] { asked.push_back("play"); };
    calls.pause = [] { asked.push_back("pause"); };
    calls.play_pause = [] { asked.push_back("play_pause"); };
    calls.stop = [] { asked.push_back("stop"); };
    calls.next = [] { asked.push_back("next"); };
    calls.previous = [] { asked.push_back("previous"); };
    calls.seek_by = [](int64_t offset) {
        seeks.push_back("by " + std::to_string(offset));
        return seekAnswer;
    };
    calls.seek_to = [](const std::string& track, int64_t at) {
        seeks.push_back("to " + track + " " + std::to_string(at));
        return seekAnswer;
    };
    // std::to_string writes six decimals, so a rate of 0.5 is recorded as "rate 0.500000".
    calls.set_rate = [](double rate) { asked.push_back("rate " + std::to_string(rate)); };
    calls.state = [] { return shown; };
    calls.position_us = [] { return position; };
    return calls;
}

// The bus and the layer stay up for the whole suite, while each test has its own client connection
// and monitor. Layer and test share one thread, so every wait has to keep Qt's event loop running
// for the layer to answer.
class MediaBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the tools nothing is started; hab stays NULLHANDLE, which TearDownTestSuite
        // checks, and SetUp skips each test.
        if (!testsupport::have_bus_tools())
            return;
        bus.start();
        hab = WinInitialize(0);
    }
    static void TearDownTestSuite()
    {
        // The layer is stopped while its bus is still running.
        pm::stop_media_bus();
        if (hab != NULLHANDLE)
            WinTerminate(hab);
        bus.stop();
    }
    void SetUp() override
    {
        if (!testsupport::have_bus_tools())
            GTEST_SKIP() << "dbus-daemon or gdbus is not installed (scripts/setup installs them)";
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        // A named connection apart from the layer's, so calls and replies really travel over the
        // bus. Qt hands out an existing connection again for the same name, which is why TearDown
        // disconnects it.
        other = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.address), "other program"));
        ASSERT_TRUE(other->isConnected());
        // opens is not cleared here, so a test that looks at it later in the suite has to use the
        // last entry and not the count.
        asked.clear();
        seeks.clear();
        shown = pm::media_state{};
        // MPRIS's path for "no track". The id is sent as a D-Bus object path, and an empty string
        // is not a valid one.
        shown.track_id = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
    }
    void TearDown() override
    {
        monitor.stop();
        // Gives up the fixture's handle first, since Qt keeps a connection open as long as a
        // QDBusConnection still refers to it.
        other.reset();
        QDBusConnection::disconnectFromBus("other program");
    }
    // Calls and waits for the answer, the layer answering from this thread's loop meanwhile.
    QDBusMessage Call(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QList<QVariant>& args = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
        call.setArguments(args);
        // A blocking call would stop the loop the layer answers from, and both sides would wait
        // until the timeout.
        QDBusPendingCall pending = other->asyncCall(call, 20000);
        // The wait, 25 seconds, is longer than the call's own 20, so an answer that never comes
        // ends as an error reply with a message and not as an unfinished call.
        EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 25000)) << method.toStdString();
        return pending.reply();
    }
    QDBusMessage Mpris(const QString& interface, const QString& method, const QList<QVariant>& args = {})
    {
        return Call(MPRIS, MPRIS_PATH, interface, method, args);
    }
    QVariant Property(const char* interface, const char* name)
    {
        const QDBusMessage reply = Mpris(PROPERTIES, "Get", {QString(interface), QString(name)});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // Get returns its value wrapped in a D-Bus variant, which is taken off here. An error
        // reply without arguments gives an invalid QVariant, which then compares as a default
        // value.
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    // Starts the watch on MPRIS's signals and waits until it sees them: a change of state
    // is signalled and comes through.
    void WatchSignals()
    {
        monitor.start(MPRIS, std::string(std::getenv("TEST_TMPDIR")) + "/monitor.txt");
        ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.text().find("Monitoring signals") != std::string::npos; },
                                    20000));
        // A signal sent before the monitor is listening is lost, so the change is repeated until
        // one shows up. The title has to alternate, as an unchanged state sends nothing, and the
        // search text "'ready" fits both titles.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                shown.title = shown.title == "ready" ? "ready again" : "ready";
                pm::media_state_changed();
                return monitor.text().find("'xesam:title': <'ready") != std::string::npos;
            },
            20000));
        // The signal for the last change may still be on its way.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return monitor.text().find("'xesam:title': <'" + shown.title + "'>") != std::string::npos; },
            20000));
        // Everything up to here, the warm-up titles included, is left out of what Seen() searches.
        mark = monitor.text().size();
    }
    // What the watch saw since WatchSignals or the last Seen, waiting until want is among it.
    bool Seen(const std::string& want)
    {
        // Leaves mark where it is, so a second Seen() searches the same text again; a test that
        // wants later signals alone moves mark itself.
        return QTest::qWaitFor([&] { return monitor.since(mark).find(want) != std::string::npos; }, 20000);
    }

    // One bus for all tests, since the layer stays connected to it from one test to the next.
    static inline testsupport::session_bus bus;
    static inline HAB hab = NULLHANDLE;
    std::unique_ptr<QDBusConnection> other;
    testsupport::bus_monitor monitor;
    size_t mark = 0;
};

// First in the suite: the session is claimed once, and what a second start hands over
// before the window is there waits for it.
TEST_F(MediaBus, ASecondStartHandsItsFilesToTheFirst)
{
    // The files of the first start are its own business: they never show up in opens, which holds
    // one entry after the window is there.
    ASSERT_EQ(pm::claim_session({"/music/own.mid"}), pm::session_claim::first);
    const QDBusMessage early = Call("io.github.tarnelio.Tarnelio", "/io/github/tarnelio/Tarnelio",
                                    "io.github.tarnelio.Tarnelio", "Open",
                                    {QStringList{"/music/a.mid", "/music/b c.mid"}});
    // The caller gets its reply at once, though the files are still being held, so a second start
    // need not wait for the window.
    EXPECT_EQ(early.type(), QDBusMessage::ReplyMessage) << early.errorMessage().toStdString();
    EXPECT_TRUE(opens.empty()) << "no window yet";

    pm::start_media_bus(Calls());
    // Checked without a wait: start_media_bus hands over the held files before it returns. The
    // blank in "b c.mid" shows that each name arrives whole, as one entry of the list.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0], (std::vector<std::string>{"/music/a.mid", "/music/b c.mid"}));

    const QDBusMessage none = Call("io.github.tarnelio.Tarnelio", "/io/github/tarnelio/Tarnelio",
                                   "io.github.tarnelio.Tarnelio", "Open", {QStringList{}});
    EXPECT_EQ(none.type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(opens.size(), 2u);
    // The call is made even for an empty list, with an empty vector, and it is up to the window to
    // see the difference.
    EXPECT_TRUE(opens[1].empty()) << "a start without files only brings the window to the front";

    const QDBusMessage wrong = Call("io.github.tarnelio.Tarnelio", "/io/github/tarnelio/Tarnelio",
                                    "io.github.tarnelio.Tarnelio", "Open", {QString("/music/a.mid")});
    // A single string has another D-Bus signature than a list of strings. The call is refused
    // before it reaches the window, so the count stays at 2.
    EXPECT_EQ(wrong.type(), QDBusMessage::ErrorMessage) << "Open takes a list";
    EXPECT_EQ(opens.size(), 2u);
}

TEST_F(MediaBus, IntrospectionAndTheRootInterface)
{
    pm::start_media_bus(Calls());
    const QDBusMessage xml = Mpris("org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_EQ(xml.type(), QDBusMessage::ReplyMessage);
    const std::string text = xml.arguments().value(0).toString().toStdString();
    // Plain text search, so the order of the attributes and the double quotes must match as well.
    for (const char* part : {"<interface name=\"org.mpris.MediaPlayer2\">",
                             "<interface name=\"org.mpris.MediaPlayer2.Player\">",
                             "<interface name=\"org.freedesktop.DBus.Properties\">", "<method name=\"SetPosition\">",
                             "<signal name=\"Seeked\">", "<property name=\"Rate\" type=\"d\" access=\"readwrite\"/>"})
        EXPECT_NE(text.find(part), std::string::npos) << part;

    const QDBusMessage all = Mpris(PROPERTIES, "GetAll", {QString("org.mpris.MediaPlayer2")});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage);
    // A D-Bus dictionary arrives as an undecoded QDBusArgument, and qdbus_cast turns it into a
    // map; the string lists below need the same.
    const QVariantMap root = qdbus_cast<QVariantMap>(all.arguments().value(0));
    EXPECT_EQ(root.value("Identity").toString(), "Tarnelio");
    EXPECT_EQ(root.value("DesktopEntry").toString(), "tarnelio");
    EXPECT_TRUE(root.value("CanQuit").toBool());
    EXPECT_TRUE(root.value("CanRaise").toBool());
    EXPECT_FALSE(root.value("HasTrackList").toBool());
    // Agrees with OpenUri, which takes a file address and refuses an https one in a later test.
    EXPECT_EQ(qdbus_cast<QStringList>(root.value("SupportedUriSchemes")), QStringList{"file"});
    EXPECT_EQ(qdbus_cast<QStringList>(root.value("SupportedMimeTypes")), (QStringList{"audio/midi", "audio/x-midi"}));

    EXPECT_EQ(Mpris("org.mpris.MediaPlayer2", "Raise").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(Mpris("org.mpris.MediaPlayer2", "Quit").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(asked, (std::vector<std::string>{"raise", "quit"}));
}

TEST_F(MediaBus, PlayerPropertiesShowTheWindowsState)
{
    pm::start_media_bus(Calls());
    struct Case {
        pm::media_playback playback;
        const char* status;
    };
    for (const Case& row : {Case{pm::media_playback::playing, "Playing"}, Case{pm::media_playback::paused, "Paused"},
                            Case{pm::media_playback::stopped, "Stopped"}}) {
        // Changed without media_state_changed(), and still the next Get shows it: properties are
        // read from the window on each request, not from the last signal.
        shown.playback = row.playback;
        EXPECT_EQ(Property(PLAYER, "PlaybackStatus").toString().toStdString(), row.status);
    }

    shown.track_id = "/io/github/tarnelio/Tarnelio/track/3";
    shown.title = "Für Elise";
    shown.url = "file:///music/f%C3%BCr.mid";
    // Microseconds: 183.5 seconds, or 3:03.5. The position below, 42000000, is 42 seconds.
    shown.length_us = 183500000;
    shown.rate = 0.75;
    // The flag for the previous track is left alone, so CanGoPrevious below must come out false
    // while CanGoNext is true.
    shown.can_play = shown.can_seek = shown.can_next = true;
    position = 42000000;
    const QVariantMap metadata = qdbus_cast<QVariantMap>(Property(PLAYER, "Metadata"));
    EXPECT_EQ(metadata.value("mpris:trackid").value<QDBusObjectPath>().path(), "/io/github/tarnelio/Tarnelio/track/3");
    EXPECT_EQ(metadata.value("xesam:title").toString(), QString::fromUtf8("Für Elise"));
    EXPECT_EQ(metadata.value("xesam:url").toString(), "file:///music/f%C3%BCr.mid");
    EXPECT_EQ(metadata.value("mpris:length").metaType(), QMetaType::fromType<qlonglong>()) << "int64, as MPRIS has it";
    EXPECT_EQ(metadata.value("mpris:length").toLongLong(), 183500000);
    // Comes from the position_us call and not from media_state, so a moving position is no change
    // of state.
    EXPECT_EQ(Property(PLAYER, "Position").toLongLong(), 42000000);
    // The rates here are sums of powers of two and exact in a double, so they can be compared for
    // equality.
    EXPECT_EQ(Property(PLAYER, "Rate").toDouble(), 0.75);
    EXPECT_EQ(Property(PLAYER, "MinimumRate").toDouble(), 0.25);
    EXPECT_EQ(Property(PLAYER, "MaximumRate").toDouble(), 2.0);
    EXPECT_EQ(Property(PLAYER, "Volume").toDouble(), 1.0);
    EXPECT_TRUE(Property(PLAYER, "CanGoNext").toBool());
    EXPECT_FALSE(Property(PLAYER, "CanGoPrevious").toBool());
    EXPECT_TRUE(Property(PLAYER, "CanSeek").toBool());
    EXPECT_TRUE(Property(PLAYER, "CanControl").toBool());

    shown.length_us = -1;
    EXPECT_FALSE(qdbus_cast<QVariantMap>(Property(PLAYER, "Metadata")).contains("mpris:length"))
        << "an unknown length is left out";
    // A property the player does not offer gives an error, not an empty or default value.
    const QDBusMessage missing = Mpris(PROPERTIES, "Get", {QString(PLAYER), QString("Shuffle")});
    EXPECT_EQ(missing.type(), QDBusMessage::ErrorMessage);
}

TEST_F(MediaBus, MethodsAndSettablePropertiesReachTheWindow)
{
    pm::start_media_bus(Calls());
    for (const char* method : {"Play", "Pause", "PlayPause", "Stop", "Next", "Previous"})
        EXPECT_EQ(Mpris(PLAYER, method).type(), QDBusMessage::ReplyMessage) << method;
    EXPECT_EQ(asked, (std::vector<std::string>{"play", "pause", "play_pause", "stop", "next", "previous"}));
    asked.clear();

    // Set takes a variant as its third argument, so the number is wrapped in a QDBusVariant; bare,
    // it would be sent as a double and the signature would differ.
    EXPECT_EQ(Mpris(PROPERTIES, "Set", {QString(PLAYER), QString("Rate"), QVariant::fromValue(QDBusVariant(0.5))}).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(asked, std::vector<std::string>{"rate 0.500000"});
    const QDBusMessage readOnly =
        Mpris(PROPERTIES, "Set", {QString("org.mpris.MediaPlayer2"), QString("Identity"),
                                  QVariant::fromValue(QDBusVariant(QString("Other")))});
    EXPECT_EQ(readOnly.type(), QDBusMessage::ErrorMessage);
    // The error name matters to callers: it tells a property that exists but cannot be written
    // from an unknown one.
    EXPECT_EQ(readOnly.errorName(), "org.freedesktop.DBus.Error.PropertyReadOnly");

    Mpris(PLAYER, "Seek", {qlonglong(-5000000)});
    Mpris(PLAYER, "SetPosition",
          {QVariant::fromValue(QDBusObjectPath("/io/github/tarnelio/Tarnelio/track/3")), qlonglong(1000)});
    // The offset keeps its sign, 5 seconds back, and SetPosition passes on the track id too, so
    // the window can tell whether the position was meant for the track it has now.
    EXPECT_EQ(seeks, (std::vector<std::string>{"by -5000000", "to /io/github/tarnelio/Tarnelio/track/3 1000"}));

    Mpris(PLAYER, "OpenUri", {QString("file:///music/x%20y.mid")});
    // The address becomes a local path: the scheme goes and %20 turns into a blank. It arrives
    // through the same open call as the files of a second start.
    EXPECT_EQ(opens.back(), std::vector<std::string>{"/music/x y.mid"});
    EXPECT_EQ(Mpris(PLAYER, "OpenUri", {QString("https://example.org/a.mid")}).type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(Mpris(PLAYER, "Shuffle").type(), QDBusMessage::ErrorMessage);
}

TEST_F(MediaBus, SignalsTellWhatChangedAndWhereASeekWent)
{
    pm::start_media_bus(Calls());
    WatchSignals();

    shown.playback = pm::media_playback::playing;
    pm::media_state_changed();
    // The braces are part of the search, so the signal must carry PlaybackStatus and nothing else
    // of the state.
    ASSERT_TRUE(Seen("PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'Playing'>}, @as [])"))
        << monitor.since(mark);
    // Moved past the first signal, so that the check for PlaybackStatus below looks at later text
    // alone.
    mark = monitor.text().size();

    // Nothing changed: nothing is said; the next change is said alone.
    pm::media_state_changed();
    shown.rate = 1.5;
    pm::media_state_changed();
    ASSERT_TRUE(Seen("{'Rate': <1.5>}"));
    // Covers both calls: neither the one without a change nor the one for the rate may repeat the
    // status.
    EXPECT_EQ(monitor.since(mark).find("PlaybackStatus"), std::string::npos) << monitor.since(mark);
    mark = monitor.text().size();

    // A seek the window made: Seeked with the position; one from the bus the same, once the
    // window says where it went.
    seekAnswer = 12000000;
    // The offset, 2000000, differs from the answer, 12000000, so the signal can be right only if
    // it carries the position the window returned and not the offset asked for.
    Mpris(PLAYER, "Seek", {qlonglong(2000000)});
    ASSERT_TRUE(Seen("Seeked (int64 12000000,)")) << monitor.since(mark);
    // The window reports this seek itself, with no call from the bus before it.
    pm::media_seeked(3000000);
    ASSERT_TRUE(Seen("Seeked (int64 3000000,)"));
    // Put back for later tests, since SetUp leaves it alone.
    seekAnswer = -1;
}

}  // namespace
