// Media control on the program's own window, over a session bus of the test's own: the bus's
// Play, Pause, Stop, Seek, SetPosition, Rate, Next and Previous act on the real player and
// window, its properties follow them, and the signals say what changed. The test speaks from
// a connection of its own, as the desktop's media keys would. The device runs on its real
// clock, so a long song is still playing whenever the test looks.
#include "playing_window.h"

#include "midi/player.h"
#include "midi/seek.h"
#include "ui/media_control.h"
#include "ui/play_list.h"
#include "ui/practice.h"
#include "tests/support/session_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <filesystem>

namespace {

using namespace playing_window;

constexpr char MPRIS[] = "org.mpris.MediaPlayer2.tarnelio";
constexpr char PLAYER[] = "org.mpris.MediaPlayer2.Player";

// Shared by the environment below, which starts and stops it around the whole run, and by each
// test's fixture, which connects to its address.
testsupport::session_bus bus;

// Before the output path opens and Qt first asks for the session bus.
class BusAndRealClock : public ::testing::Environment {
public:
    // Without the bus tools the bus is left unstarted and nothing fails here; each test then skips
    // itself in the fixture's SetUp.
    void SetUp() override
    {
        setenv("TARNELIO_MIDI_OUT", "null,clock=real", 1);
        if (testsupport::have_bus_tools())
            bus.start();
    }
    void TearDown() override { bus.stop(); }
};
// Registered while globals are initialised, so it is in place before the tests run. GoogleTest
// owns and deletes the object; the variable exists only so that the call can stand at namespace
// scope.
const auto* environment = ::testing::AddGlobalTestEnvironment(new BusAndRealClock);

std::string Title()
{
    char title[512] = "";
    WinQueryWindowText(hwndFrame, sizeof title, title);
    return title;
}

std::string NamedSong(const std::string& path, const std::string& trackName)
{
    using testsupport::smf_event;
    std::vector<uint8_t> meta = {0xFF, 0x03, 0};
    meta.insert(meta.end(), trackName.begin(), trackName.end());
    // The tempo bytes 07 A1 20 are 500000 us per quarter note, and the file has 96 ticks to the
    // quarter.
    const testsupport::smf_track tempo{{smf_event{0, {0xFF, 0x51, 3, 0x07, 0xA1, 0x20}}}};
    testsupport::smf_track notes{{smf_event{0, meta}}};
    // One note per quarter, each held for half of it: the last is struck at tick 672 and released
    // at tick 720, which is 3.75 s into the song.
    for (uint32_t i = 0; i < 8; ++i) {
        notes.events.push_back({i * 96, {0x90, 60, 90}});
        notes.events.push_back({i * 96 + 48, {0x80, 60, 0}});
    }
    testsupport::write_file(path, testsupport::smf_build(1, 96, {tempo, notes}));
    return path;
}

class MediaControl : public PlayingWindow {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion leaves SetUp at once, but GoogleTest still calls TearDown,
        // so TearDown has to cope with a connection and a window that were never made.
        if (!testsupport::have_bus_tools())
            GTEST_SKIP() << "dbus-daemon or gdbus is not installed (scripts/setup installs them)";
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        InstallWindowMessageBoxes();
        PlayingWindow::SetUp();
        // As the program starts: the session first, media control once the window is there.
        ASSERT_EQ(pm::claim_session({}), pm::session_claim::first);
        StartMediaControl();
        // A separate named connection makes the calls travel through the bus daemon like another
        // program's. TearDown closes it by the same name.
        other = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.address), "media keys"));
        ASSERT_TRUE(other->isConnected());
        song = LongSong();
    }
    void TearDown() override
    {
        monitor.stop();
        if (other) {
            // Qt keeps a connection open while any QDBusConnection object still refers to it, so
            // this one goes before the disconnect by name.
            other.reset();
            QDBusConnection::disconnectFromBus("media keys");
        }
        // Media control stops while the window it acts on still exists, the reverse of the order
        // in SetUp.
        StopMediaControl();
        if (hwndFrame != NULLHANDLE)
            PlayingWindow::TearDown();
    }
    // Sends one method call and returns its reply. An error reply or a missing one is recorded as
    // a test failure, but the test goes on with whatever message came back.
    QDBusMessage Call(const QString& interface, const QString& method, const QList<QVariant>& args = {},
                      const QString& service = MPRIS, const QString& path = "/org/mpris/MediaPlayer2")
    {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
        call.setArguments(args);
        // The program answering the call runs in this same process, so a blocking call would keep
        // its event loop from replying; qWaitFor keeps that loop turning. The call's own limit of
        // 20 s is shorter than the 25 s wait, so a lost reply ends as a D-Bus error and not as an
        // unfinished call.
        QDBusPendingCall pending = other->asyncCall(call, 20000);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 25000)) << method.toStdString();
        EXPECT_EQ(pending.reply().type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << pending.reply().errorMessage().toStdString();
        return pending.reply();
    }
    // Returns once the reply is in, which is why the tests can check the player's state on the
    // next line after Pause, Stop or Seek.
    void Player(const char* method, const QList<QVariant>& args = {}) { Call(PLAYER, method, args); }
    QVariant Property(const char* name)
    {
        const QDBusMessage reply =
            Call("org.freedesktop.DBus.Properties", "Get", {QString(PLAYER), QString(name)});
        // Get wraps its value in a D-Bus variant, which is taken off here. After a failed call the
        // result is an invalid QVariant, which reads as false, zero or an empty string.
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    std::string Status() { return Property("PlaybackStatus").toString().toStdString(); }
    // A nested map arrives as a QDBusArgument still to be unpacked, so it needs qdbus_cast and not
    // a plain value conversion.
    QVariantMap Metadata() { return qdbus_cast<QVariantMap>(Property("Metadata")); }
    // The song position in microseconds, worked out from the tick through the tempo map, or -1
    // while there is no map.
    static double PositionUs()
    {
        const auto map = SongMap();
        return map ? midi::tick_to_us(*map, PositionTick()) : -1;
    }
    // The watch on the signals, once a change of the window's state comes through it.
    void WatchSignals()
    {
        monitor.start(MPRIS, TestFile("media-monitor.txt"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.text().find("Monitoring signals") != std::string::npos; },
                                    20000));
        // The monitor's greeting alone is not taken as proof that signals arrive. The tempo is
        // changed again and again until one change shows up in its text.
        int percent = PracticeTempoPercent();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // Switching between 50 and 55 makes each try a real change. The text searched for,
                // 0.5 without a closing bracket, matches both values.
                percent = percent == 50 ? 55 : 50;
                PracticeSetTempo(hwndClient, percent);
                MediaControlUpdate();
                return monitor.text().find("'Rate': <0.5") != std::string::npos;
            },
            20000));
        // Waits for the last tempo set, so that no late signal of these tries lands after the
        // mark. The 0.55 is left open at the end because a double may be printed with more digits.
        const std::string last = percent == 50 ? "'Rate': <0.5>" : "'Rate': <0.55";
        ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.text().rfind(last) != std::string::npos; }, 20000));
        PracticeSetTempo(hwndClient, TEMPO_PERCENT_NORMAL);
        MediaControlUpdate();
        ASSERT_TRUE(Seen("'Rate': <1.0>"));
        mark = monitor.text().size();
    }
    // Looks only at text after the mark, so a signal from an earlier step cannot satisfy a later
    // check once the mark has been moved.
    bool Seen(const std::string& want)
    {
        return QTest::qWaitFor([&] { return monitor.since(mark).find(want) != std::string::npos; }, 20000);
    }

    std::unique_ptr<QDBusConnection> other;
    testsupport::bus_monitor monitor;
    size_t mark = 0;
    std::string song;
};

TEST_F(MediaControl, PlayPauseAndStopActOnThePlayer)
{
    EXPECT_FALSE(Property("CanPlay").toBool()) << "no file open";
    OpenChosenFile(song);
    EXPECT_TRUE(Property("CanPlay").toBool());
    EXPECT_EQ(Status(), "Stopped");
    WatchSignals();

    Player("Play");
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    EXPECT_EQ(Status(), "Playing");
    ASSERT_TRUE(Seen("'PlaybackStatus': <'Playing'>"));
    // Lets the song get past 0.6 s, so that continuing after Pause can be told from starting over.
    ASSERT_TRUE(QTest::qWaitFor([] { return PositionUs() > 600000; }, 30000));

    Player("Pause");
    EXPECT_EQ(playerActive.load(), 0u);
    EXPECT_EQ(Status(), "Paused") << "stopped mid-song, to be continued";
    ASSERT_TRUE(Seen("'PlaybackStatus': <'Paused'>"));
    const double paused = PositionUs();

    Player("PlayPause");
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    EXPECT_GE(PositionUs(), paused - 1000) << "Play after Pause continues where it stopped";

    Player("Stop");
    EXPECT_EQ(playerActive.load(), 0u);
    EXPECT_EQ(Status(), "Stopped");
    // The yardstick for the restart: a song that merely continued would be at this position or
    // beyond it, never before it.
    const double stopped = PositionUs();
    Player("Play");
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return PositionUs() < stopped; }, 30000))
        << "Play after Stop starts the song again";
    EXPECT_FALSE(Property("CanGoNext").toBool());
}

TEST_F(MediaControl, SeekAndSetPositionMoveThePlayingSong)
{
    OpenChosenFile(song);
    Player("Play");
    // The tempo map is awaited as well as the playing state, since PositionUs gives -1 without it.
    ASSERT_TRUE(QTest::qWaitFor([] { return Playing() && SongMap() != nullptr; }, 30000));
    EXPECT_TRUE(Property("CanSeek").toBool());
    const QVariantMap metadata = Metadata();
    EXPECT_EQ(metadata.value("xesam:title").toString(), "long.mid") << "a file without a track name shows its name";
    EXPECT_EQ(metadata.value("mpris:length").toLongLong(), songLengthUs.load());
    EXPECT_NEAR(metadata.value("mpris:length").toDouble(), 600e6, 1e6);
    EXPECT_EQ(metadata.value("xesam:url").toString().toStdString(), "file://" + song);
    WatchSignals();

    // Seek takes an offset from the current position, here 120 s on from near the start. The upper
    // bound leaves 5 s for what has played meanwhile.
    Player("Seek", {qlonglong(120000000)});
    EXPECT_GE(PositionUs(), 120e6);
    EXPECT_LT(PositionUs(), 125e6);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000)) << "playing on from there";
    // The leading digits are enough, because the exact position depends on the clock: 121500000
    // would match too.
    ASSERT_TRUE(Seen("Seeked (int64 12")) << monitor.since(mark);
    EXPECT_GE(Property("Position").toLongLong(), 120000000);

    const QDBusObjectPath track = metadata.value("mpris:trackid").value<QDBusObjectPath>();
    // SetPosition is absolute and names the track it is meant for, so the id must be the one from
    // the song's own metadata.
    Player("SetPosition", {QVariant::fromValue(track), qlonglong(300000000)});
    EXPECT_GE(PositionUs(), 300e6);
    EXPECT_LT(PositionUs(), 305e6);
    ASSERT_TRUE(Seen("Seeked (int64 30")) << monitor.since(mark);

    Player("SetPosition", {QVariant::fromValue(QDBusObjectPath("/other/track")), qlonglong(10000000)});
    EXPECT_GE(PositionUs(), 300e6) << "a position for another track is ignored";
    // From about 300 s, going back 1000 s would give a position of about -700 s.
    Player("Seek", {qlonglong(-1000000000)});
    EXPECT_LT(PositionUs(), 5e6) << "before the start goes to the start";
}

TEST_F(MediaControl, RateIsTheTempoInFivePercentSteps)
{
    OpenChosenFile(song);
    WatchSignals();
    struct Case {
        double rate;
        int percent;
    };
    // The requests cover rounding and both limits: 0.73 goes to the nearest step, 75 percent; 0.1
    // is raised to 25 and 3.0 lowered to 200. The closing 1.0 puts the tempo back to 100, from
    // which Faster makes 105.
    for (const Case& row : {Case{0.73, 75}, Case{1.5, 150}, Case{0.1, 25}, Case{3.0, 200}, Case{1.0, 100}}) {
        SCOPED_TRACE(row.rate);
        Call("org.freedesktop.DBus.Properties", "Set",
             {QString(PLAYER), QString("Rate"), QVariant::fromValue(QDBusVariant(row.rate))});
        EXPECT_EQ(PracticeTempoPercent(), row.percent);
        // The property tells the tempo in force, not the number asked for: 0.75 after a request
        // for 0.73.
        EXPECT_DOUBLE_EQ(Property("Rate").toDouble(), row.percent / 100.0);
    }
    ASSERT_TRUE(Seen("'Rate': <0.75>"));
    ASSERT_TRUE(Seen("'Rate': <2.0>"));
    mark = monitor.text().size();
    // The window's own Faster is told too.
    Command(IDM_FASTER);
    ASSERT_TRUE(Seen("'Rate': <1.05")) << monitor.since(mark);
}

TEST_F(MediaControl, NextPreviousAndOpenFollowThePlayList)
{
    const std::string dir = TestFile("media-list/");
    std::filesystem::create_directories(dir);
    const std::string first = NamedSong(dir + "1.mid", "Morning Song");
    // The byte E9 is an e with an acute accent in Windows-1252, but followed by a space it is not
    // valid UTF-8.
    const std::string second = NamedSong(dir + "2.mid", "Caf\xe9 Waltz");
    WatchSignals();

    // Open belongs to the program's own interface, under another service name and object path than
    // the player's, and takes plain file paths where OpenUri takes a URL.
    Call("io.github.tarnelio.Tarnelio", "Open", {QStringList{QString::fromStdString(first), QString::fromStdString(second)}},
         "io.github.tarnelio.Tarnelio", "/io/github/tarnelio/Tarnelio");
    EXPECT_EQ(Title(), "Tarnelio - 1.mid");
    EXPECT_EQ(Metadata().value("xesam:title").toString(), "Morning Song");
    EXPECT_TRUE(Property("CanGoNext").toBool());
    EXPECT_FALSE(Property("CanGoPrevious").toBool());
    ASSERT_TRUE(Seen("'xesam:title': <'Morning Song'>"));

    Player("Next");
    EXPECT_EQ(Title(), "Tarnelio - 2.mid");
    EXPECT_EQ(Metadata().value("xesam:title").toString(), QString::fromUtf8("Café Waltz"))
        << "a name not in UTF-8 is read as Windows-1252";
    EXPECT_FALSE(Property("CanGoNext").toBool());
    ASSERT_TRUE(Seen("'CanGoNext': <false>"));
    Player("Previous");
    EXPECT_EQ(Title(), "Tarnelio - 1.mid");

    Player("OpenUri", {QString::fromStdString("file://" + dir + "2.mid")});
    EXPECT_EQ(Title(), "Tarnelio - 2.mid");
    EXPECT_EQ(PlayListFiles(), std::vector<std::string>{second}) << "one file opened: a list of one";
}

TEST_F(MediaControl, TitlesComeFromTheFirstTrackName)
{
    const std::string dir = TestFile("media-titles/");
    std::filesystem::create_directories(dir);
    NamedSong(dir + "named.mid", "The Title");
    // A RIFF header of 20 bytes with the MIDI file appended. Both size fields stay zero, so the
    // title has to be found without relying on them.
    std::vector<uint8_t> rmid = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D', 'd', 'a', 't', 'a', 0, 0, 0, 0};
    const std::vector<uint8_t> smf = testsupport::read_file(dir + "named.mid");
    rmid.insert(rmid.end(), smf.begin(), smf.end());
    testsupport::write_file(dir + "wrapped.rmi", rmid);
    // The name event announces 64 bytes (0x40) but the file ends after one, the x. A reader must
    // stop at the end and fall back to the file name.
    testsupport::write_file(dir + "broken.mid", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0, 96, 'M', 'T', 'r', 'k',
                                                 0, 0, 0, 9, 0, 0xFF, 0x03, 0x40, 'x'});
    struct Case {
        const char* name;
        std::string path;
        std::string title;
    };
    const Case rows[] = {
        {"a track name in the second track", dir + "named.mid", "The Title"},
        {"inside an RMID file", dir + "wrapped.rmi", "The Title"},
        {"a name cut off by the file's end", dir + "broken.mid", "broken.mid"},
        {"no track name", song, "long.mid"},
        {"no such file", dir + "missing.mid", "missing.mid"},
    };
    for (const Case& row : rows)
        EXPECT_EQ(MediaTitle(row.path), row.title) << row.name;
    // Each UTF-8 byte outside the plain set is escaped, so the u-umlaut becomes two escapes, while
    // slashes stay. An unescaped # would start a URL fragment and cut the path short.
    EXPECT_EQ(FileUrl("/music/Für Elise #1.mid"), "file:///music/F%C3%BCr%20Elise%20%231.mid");
}

}  // namespace
