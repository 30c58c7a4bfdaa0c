/*
 * Puts the program on the D-Bus session bus in two roles: an object that takes file lists from
 * later starts, and an MPRIS player that desktop media controls can drive. claim_session settles
 * whether this process is the first, has handed its files over or runs alone; start_media_bus then
 * supplies the callbacks and offers the player. Incoming calls reach one of two virtual objects,
 * which turn them into calls through the shared table. In the other direction, media_state_changed
 * compares a fresh snapshot with shownPlayer and signals the differences. File lists that arrive
 * between the two starting calls wait in pendingOpens, and stop_media_bus takes both objects off
 * the bus again.
 */
#include "platform/pm/media_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <cstdlib>
#include <memory>

namespace pm {

namespace {

constexpr char SESSION_NAME[] = "io.github.tarnelio.Tarnelio";
// The path is the interface name with slashes for dots. SESSION_XML spells the interface out
// again, so a rename has to change both.
constexpr char SESSION_PATH[] = "/io/github/tarnelio/Tarnelio";
constexpr char SESSION_INTERFACE[] = "io.github.tarnelio.Tarnelio";
// MPRIS clients find players by the prefix org.mpris.MediaPlayer2. on the bus name; the path below
// is the fixed one they then talk to.
constexpr char MPRIS_NAME[] = "org.mpris.MediaPlayer2.tarnelio";
constexpr char MPRIS_PATH[] = "/org/mpris/MediaPlayer2";
constexpr char ROOT_INTERFACE[] = "org.mpris.MediaPlayer2";
constexpr char PLAYER_INTERFACE[] = "org.mpris.MediaPlayer2.Player";
constexpr char PROPERTIES_INTERFACE[] = "org.freedesktop.DBus.Properties";
constexpr char INTROSPECTABLE_INTERFACE[] = "org.freedesktop.DBus.Introspectable";
// A start waits this long for the program it hands its files to, then runs on its own.
constexpr int HAND_OVER_TIMEOUT_MS = 10000;
// Doubles because MPRIS_XML declares both limits with type d; an integer would go out as a
// different D-Bus type.
constexpr double MINIMUM_RATE = 0.25;
constexpr double MAXIMUM_RATE = 2.0;

// Serves both introspect() and the full document that Introspection() builds. The argument type
// "as", an array of strings, is the signature handleMessage insists on.
const char SESSION_XML[] =
    "  <interface name=\"io.github.tarnelio.Tarnelio\">\n"
    "    <method name=\"Open\"><arg name=\"files\" type=\"as\" direction=\"in\"/></method>\n"
    "  </interface>\n";

// Has to agree with the property maps and with the dispatch in Player(). The types bind the values
// built there: x is a signed 64-bit integer, hence the qlonglong casts, and o is an object path,
// not a string.
const char MPRIS_XML[] =
    "  <interface name=\"org.mpris.MediaPlayer2\">\n"
    "    <method name=\"Raise\"/>\n"
    "    <method name=\"Quit\"/>\n"
    "    <property name=\"CanQuit\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"CanRaise\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"HasTrackList\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"Identity\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"DesktopEntry\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"SupportedUriSchemes\" type=\"as\" access=\"read\"/>\n"
    "    <property name=\"SupportedMimeTypes\" type=\"as\" access=\"read\"/>\n"
    "  </interface>\n"
    "  <interface name=\"org.mpris.MediaPlayer2.Player\">\n"
    "    <method name=\"Next\"/>\n"
    "    <method name=\"Previous\"/>\n"
    "    <method name=\"Pause\"/>\n"
    "    <method name=\"PlayPause\"/>\n"
    "    <method name=\"Stop\"/>\n"
    "    <method name=\"Play\"/>\n"
    "    <method name=\"Seek\"><arg name=\"Offset\" type=\"x\" direction=\"in\"/></method>\n"
    "    <method name=\"SetPosition\"><arg name=\"TrackId\" type=\"o\" direction=\"in\"/>"
    "<arg name=\"Position\" type=\"x\" direction=\"in\"/></method>\n"
    "    <method name=\"OpenUri\"><arg name=\"Uri\" type=\"s\" direction=\"in\"/></method>\n"
    "    <signal name=\"Seeked\"><arg name=\"Position\" type=\"x\"/></signal>\n"
    "    <property name=\"PlaybackStatus\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Rate\" type=\"d\" access=\"readwrite\"/>\n"
    "    <property name=\"Metadata\" type=\"a{sv}\" access=\"read\"/>\n"
    "    <property name=\"Volume\" type=\"d\" access=\"readwrite\"/>\n"
    "    <property name=\"Position\" type=\"x\" access=\"read\"/>\n"
    "    <property name=\"MinimumRate\" type=\"d\" access=\"read\"/>\n"
    "    <property name=\"MaximumRate\" type=\"d\" access=\"read\"/>\n"
    "    <property name=\"CanGoNext\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"CanGoPrevious\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"CanPlay\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"CanPause\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"CanSeek\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"CanControl\" type=\"b\" access=\"read\"/>\n"
    "  </interface>\n";

// Empty until start_media_bus fills it and again after stop_media_bus, so code that can run
// outside that span checks started first.
media_calls table{};
bool started = false;
std::vector<std::vector<std::string>> pendingOpens;  // handed over before the window was there
QVariantMap shownPlayer;                             // what PropertiesChanged last told

// The strings come out as UTF-8 in the order given, matching the fromStdString that claim_session
// applies on the sending side.
std::vector<std::string> ToStrings(const QStringList& list)
{
    std::vector<std::string> strings;
    for (const QString& s : list)
        strings.push_back(s.toStdString());
    return strings;
}

// A list that arrives before the callbacks exist is kept whole, and start_media_bus replays the
// lists in order of arrival. An empty list counts too: a second start without files still leads to
// a call of table.open.
void Open(const std::vector<std::string>& files)
{
    if (!started) {
        pendingOpens.push_back(files);
        return;
    }
    table.open(files);
}

// These values are constant, so no PropertiesChanged is needed for this interface.
QVariantMap RootProperties()
{
    return {
        {"CanQuit", true},
        {"CanRaise", true},
        {"HasTrackList", false},
        {"Identity", QString("Tarnelio")},
        {"DesktopEntry", QString("tarnelio")},
        {"SupportedUriSchemes", QStringList{"file"}},
        {"SupportedMimeTypes", QStringList{"audio/midi", "audio/x-midi"}},
    };
}

// The three words are the ones MPRIS defines for PlaybackStatus. Stopped leaves the switch instead
// of returning, so the function ends with a valid word whatever value comes in.
QString PlaybackText(media_playback playback)
{
    switch (playback) {
    case media_playback::playing:
        return "Playing";
    case media_playback::paused:
        return "Paused";
    case media_playback::stopped:
        break;
    }
    return "Stopped";
}

// Every Player property but Position, which changes as the song plays and is only read.
QVariantMap PlayerProperties()
{
    // One snapshot feeds the whole map, so the title, status and abilities told together belong to
    // the same moment.
    const media_state state = table.state();
    // Wrapped as an object path so that it travels with type o; a plain string would travel as s.
    // Clients give this id back in SetPosition.
    QVariantMap metadata{
        {"mpris:trackid", QVariant::fromValue(QDBusObjectPath(QString::fromStdString(state.track_id)))}};
    if (!state.title.empty())
        metadata["xesam:title"] = QString::fromStdString(state.title);
    // A negative length leaves the entry out, while zero is still told: -1 gives no mpris:length,
    // 0 gives 0, and a 90-second song gives 90000000.
    if (state.length_us >= 0)
        metadata["mpris:length"] = qlonglong(state.length_us);
    if (!state.url.empty())
        metadata["xesam:url"] = QString::fromStdString(state.url);
    return {
        {"PlaybackStatus", PlaybackText(state.playback)},
        {"Rate", state.rate},
        {"Metadata", metadata},
        {"Volume", 1.0},
        {"MinimumRate", MINIMUM_RATE},
        {"MaximumRate", MAXIMUM_RATE},
        {"CanGoNext", state.can_next},
        {"CanGoPrevious", state.can_previous},
        {"CanPlay", state.can_play},
        {"CanPause", state.can_play},
        {"CanSeek", state.can_seek},
        {"CanControl", true},
    };
}

// Serves both Get and GetAll. An unknown interface gives an empty map, which GetAll returns as it
// is and Get turns into its "No such property" error.
QVariantMap AllProperties(const QString& interface)
{
    if (interface == ROOT_INTERFACE)
        return RootProperties();
    if (interface != PLAYER_INTERFACE)
        return {};
    QVariantMap all = PlayerProperties();
    // Added here and not in PlayerProperties, so the comparison in media_state_changed doesn't see
    // the running position as a change.
    all["Position"] = qlonglong(table.position_us());
    return all;
}

// Clients work out the position from the rate and the time gone by, so a jump has to be told
// separately, with the new position in microseconds.
void EmitSeeked(int64_t position_us)
{
    QDBusMessage signal = QDBusMessage::createSignal(MPRIS_PATH, PLAYER_INTERFACE, "Seeked");
    signal << qlonglong(position_us);
    QDBusConnection::sessionBus().send(signal);
}

// The introspection data of a path: the standard interfaces and the object's own.
QString Introspection(const char* own)
{
    // Both objects answer true to each message, which tells Qt it is dealt with. Qt's own replies
    // for the standard interfaces therefore don't come into play, and this text has to describe
    // them as well.
    return QString("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                   "<node>\n"
                   "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                   "    <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
                   "  </interface>\n"
                   "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
                   "    <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                   "<arg type=\"v\" direction=\"out\"/></method>\n"
                   "    <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/>"
                   "<arg type=\"a{sv}\" direction=\"out\"/></method>\n"
                   "    <method name=\"Set\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                   "<arg type=\"v\" direction=\"in\"/></method>\n"
                   "    <signal name=\"PropertiesChanged\"><arg type=\"s\"/><arg type=\"a{sv}\"/><arg type=\"as\"/>"
                   "</signal>\n"
                   "  </interface>\n") +
           own + "</node>\n";
}

// A call may leave out its interface under D-Bus rules. The handlers compare the interface, so
// such a call ends here too, with a text like "No such method .Play".
QDBusMessage Unknown(const QDBusMessage& message)
{
    return message.createErrorReply(QDBusError::UnknownMethod,
                                    "No such method " + message.interface() + "." + message.member());
}

// The session's own object: another start hands its files over.
class SessionObject : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return SESSION_XML; }
    // Returns true even for an unknown method, since the error reply has already been sent. The
    // signature check comes before args[0] is read, so a call with no or other arguments gets the
    // error instead of an index out of range.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() == INTROSPECTABLE_INTERFACE && message.member() == "Introspect") {
            connection.send(message.createReply(Introspection(SESSION_XML)));
            return true;
        }
        const QList<QVariant> args = message.arguments();
        if (message.interface() == SESSION_INTERFACE && message.member() == "Open" &&
            message.signature() == "as") {
            // Answered first: the start that asks ends at once, whatever opening shows.
            connection.send(message.createReply());
            Open(ToStrings(args[0].toStringList()));
            return true;
        }
        connection.send(Unknown(message));
        return true;
    }
};

// A command runs inside Answer(), its reply goes out next, and the changed properties follow.
// Seeked is the exception: Player() sends it while the command runs, ahead of the reply.
class MprisObject : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return MPRIS_XML; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        connection.send(Answer(message));
        // Runs after plain reads as well; when nothing differs from shownPlayer it sends nothing.
        media_state_changed();
        return true;
    }

private:
    // A member of the root interface other than Raise and Quit falls through the tests below to
    // Unknown().
    static QDBusMessage Answer(const QDBusMessage& message)
    {
        const QString interface = message.interface();
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (interface == INTROSPECTABLE_INTERFACE && member == "Introspect")
            return message.createReply(Introspection(MPRIS_XML));
        if (interface == PROPERTIES_INTERFACE)
            return Properties(message, member, args);
        if (interface == ROOT_INTERFACE) {
            if (member == "Raise") {
                table.raise();
                return message.createReply();
            }
            if (member == "Quit") {
                table.quit();
                return message.createReply();
            }
        }
        if (interface == PLAYER_INTERFACE)
            return Player(message, member, args);
        return Unknown(message);
    }

    // Methods with arguments match only with the right signature, which makes the args[] accesses
    // valid; Seek with a string, for example, is answered as an unknown method.
    static QDBusMessage Player(const QDBusMessage& message, const QString& member, const QList<QVariant>& args)
    {
        if (member == "Play")
            table.play();
        else if (member == "Pause")
            table.pause();
        else if (member == "PlayPause")
            table.play_pause();
        else if (member == "Stop")
            table.stop();
        else if (member == "Next")
            table.next();
        else if (member == "Previous")
            table.previous();
        else if (member == "Seek" && message.signature() == "x") {
            // A negative result means there is no new position to tell: no Seeked goes out, but
            // the call still gets its normal empty reply.
            const int64_t position = table.seek_by(args[0].toLongLong());
            if (position >= 0)
                EmitSeeked(position);
        } else if (member == "SetPosition" && message.signature() == "ox") {
            // The track id goes to the callback along with the position; no comparison with the
            // current track takes place here.
            const std::string track = args[0].value<QDBusObjectPath>().path().toStdString();
            const int64_t position = table.seek_to(track, args[1].toLongLong());
            if (position >= 0)
                EmitSeeked(position);
        } else if (member == "OpenUri" && message.signature() == "s") {
            const QUrl url(args[0].toString());
            if (!url.isLocalFile())
                return message.createErrorReply(QDBusError::NotSupported, "Only file: URIs can be opened");
            // Goes straight to the callback and not through Open(), because this object is created
            // after start_media_bus has filled the table.
            table.open({url.toLocalFile().toStdString()});
        } else {
            return Unknown(message);
        }
        return message.createReply();
    }

    static QDBusMessage Properties(const QDBusMessage& message, const QString& member, const QList<QVariant>& args)
    {
        if (member == "GetAll" && message.signature() == "s")
            return message.createReply(AllProperties(args[0].toString()));
        if (member == "Get" && message.signature() == "ss") {
            const QVariantMap all = AllProperties(args[0].toString());
            const auto found = all.find(args[1].toString());
            if (found == all.end())
                return message.createErrorReply(QDBusError::InvalidArgs, "No such property " + args[1].toString());
            // Get is declared to return a variant, so the value is wrapped once more; bare, a Rate
            // would go out as d instead of v.
            return message.createReply(QVariant::fromValue(QDBusVariant(*found)));
        }
        if (member == "Set" && message.signature() == "ssv") {
            const QString name = args[1].toString();
            // The third argument arrives as a variant holding the value, and has to be unpacked
            // before its type can be tested.
            const QVariant value = args[2].value<QDBusVariant>().variant();
            if (args[0].toString() == PLAYER_INTERFACE && name == "Rate" && value.canConvert<double>()) {
                table.set_rate(value.toDouble());
                return message.createReply();
            }
            // The volume is the sound output's own; it stays 1.0 here.
            if (args[0].toString() == PLAYER_INTERFACE && name == "Volume")
                return message.createReply();
            return message.createErrorReply("org.freedesktop.DBus.Error.PropertyReadOnly",
                                            "Property " + name + " cannot be set");
        }
        return Unknown(message);
    }
};

// The bus connection holds plain pointers to these objects, so each is unregistered before it is
// reset. Null means that role is not on offer.
std::unique_ptr<SessionObject> sessionObject;
std::unique_ptr<MprisObject> mprisObject;

}  // namespace

// Without a usable bus, or when the path can't be registered, the answer is alone. A process that
// gets the name is first and keeps its object registered; one that finds the name taken sends its
// files to the owner.
session_claim claim_session(const std::vector<std::string>& files)
{
    // Unset, the bus is not looked for elsewhere (nor started).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
        return session_claim::alone;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return session_claim::alone;
    // The object is there before the name, so that a start that finds the name finds it too.
    sessionObject = std::make_unique<SessionObject>();
    if (!bus.registerVirtualObject(SESSION_PATH, sessionObject.get(), QDBusConnection::SingleNode)) {
        sessionObject.reset();
        return session_claim::alone;
    }
    // DontQueueService makes a taken name fail at once instead of putting this process in line for
    // it, and DontAllowReplacement keeps a later start from taking the name away.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed = bus.interface()->registerService(
        SESSION_NAME, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (claimed.isValid() && claimed.value() == QDBusConnectionInterface::ServiceRegistered)
        return session_claim::first;

    bus.unregisterObject(SESSION_PATH);
    sessionObject.reset();
    QStringList names;
    for (const std::string& file : files)
        names << QString::fromStdString(file);
    QDBusMessage call = QDBusMessage::createMethodCall(SESSION_NAME, SESSION_PATH, SESSION_INTERFACE, "Open");
    call << names;
    // Blocks the calling thread until the owner replies or the timeout passes. An error or a
    // timeout counts as alone, so an owner that hangs doesn't swallow the start.
    const QDBusMessage answer = bus.call(call, QDBus::Block, HAND_OVER_TIMEOUT_MS);
    return answer.type() == QDBusMessage::ReplyMessage ? session_claim::handed_over : session_claim::alone;
}

// The table and started are set before the bus is looked at, so waiting files are opened even when
// there is no bus and no player gets offered.
void start_media_bus(const media_calls& calls)
{
    table = calls;
    started = true;
    for (const std::vector<std::string>& files : pendingOpens)
        table.open(files);
    pendingOpens.clear();

    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    mprisObject = std::make_unique<MprisObject>();
    if (!bus.registerVirtualObject(MPRIS_PATH, mprisObject.get(), QDBusConnection::SingleNode)) {
        mprisObject.reset();
        return;
    }
    // The baseline is taken before the name appears. Clients fetch the first values themselves,
    // and later signals carry just what differs from here.
    shownPlayer = PlayerProperties();
    // A second program of its own (no single instance) offers no second player of the name.
    bus.registerService(MPRIS_NAME);
}

// Metadata is a single entry in the comparison, so a new title sends the whole metadata map again.
// A change from playing to paused alone sends just PlaybackStatus.
void media_state_changed()
{
    if (!started || !mprisObject)
        return;
    const QVariantMap now = PlayerProperties();
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (shownPlayer.value(it.key()) != it.value())
            changed[it.key()] = it.value();
    shownPlayer = now;
    if (changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(MPRIS_PATH, PROPERTIES_INTERFACE, "PropertiesChanged");
    // The last list is for properties that changed without their new value being given. It stays
    // empty because the values are all in changed.
    signal << QString(PLAYER_INTERFACE) << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

// For jumps that don't come from a bus call. Seek and SetPosition send their own signal, so
// calling this from their callbacks would tell clients twice.
void media_seeked(int64_t position_us)
{
    if (started && mprisObject)
        EmitSeeked(position_us);
}

void stop_media_bus()
{
    // With neither object on offer, this returns before sessionBus() is called, so stopping
    // doesn't open a connection just to close down.
    if (!mprisObject && !sessionObject) {
        started = false;
        table = media_calls{};
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (mprisObject) {
        // The name goes before the object, the reverse of the order at the start, so a client that
        // still finds the name finds the object behind it.
        bus.unregisterService(MPRIS_NAME);
        bus.unregisterObject(MPRIS_PATH);
        mprisObject.reset();
    }
    if (sessionObject) {
        bus.unregisterService(SESSION_NAME);
        bus.unregisterObject(SESSION_PATH);
        sessionObject.reset();
    }
    started = false;
    table = media_calls{};
}

}  // namespace pm
