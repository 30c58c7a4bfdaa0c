// The X server's answers about a top-level window, through the connection Qt keeps.

#include "platform/pm/window_manager.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Null when no application object exists or when Qt runs on a platform other than X11, so each
// caller tests it first. Qt owns the connection; nothing here may close it.
xcb_connection_t* connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The X server counts device pixels, Qt's geometry logical ones: with a scale factor (a
// high-density screen) each logical pixel is this many of the server's.
qreal scale_of(const QWidget* widget)
{
    return widget->devicePixelRatioF();
}

// Rounds to the nearest pixel, so a value need not survive the way there and back: at scale 1.5,
// 1000 device pixels become 667 logical ones, and to_device turns those into 1001.
int to_logical(int device, qreal scale)
{
    return qRound(device / scale);
}

int to_device(int logical, qreal scale)
{
    return qRound(logical * scale);
}

QMargins to_logical(const QMargins& m, qreal scale)
{
    return QMargins(to_logical(m.left(), scale), to_logical(m.top(), scale), to_logical(m.right(), scale),
                    to_logical(m.bottom(), scale));
}

// xcb hands replies over as malloc'd memory that the caller frees, and gives null on an error; the
// pointer then holds nothing and free is not called.
template <typename T>
using reply = std::unique_ptr<T, decltype(&std::free)>;

// Waits for the server's answer. The 0 asks it to create the atom when no client has named it yet;
// without a reply the result is XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name)
{
    reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

xcb_atom_t frame_extents_atom(xcb_connection_t* c)
{
    // An atom keeps its value as long as the server runs, so only the first call pays for the
    // round trip.
    static const xcb_atom_t atom = intern(c, "_NET_FRAME_EXTENTS");
    return atom;
}

// _NET_FRAME_EXTENTS of the window: left, right, top, bottom.
std::optional<QMargins> frame_extents(xcb_connection_t* c, xcb_window_t window)
{
    reply<xcb_get_property_reply_t> extents(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, frame_extents_atom(c), XCB_ATOM_CARDINAL, 0, 4),
                               nullptr),
        &std::free);
    // A window without the property answers with type None and fails here. The length is in bytes:
    // four values of 32 bits make 16, which is what lets v[0] to v[3] be read below.
    if (!extents || extents->type != XCB_ATOM_CARDINAL || extents->format != 32 ||
        xcb_get_property_value_length(extents.get()) != 16)
        return std::nullopt;
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(extents.get()));
    // QMargins takes left, top, right, bottom, while the property puts right second. Values 1, 2,
    // 30, 4 become left 1, top 30, right 2, bottom 4.
    return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[3]));
}

// Whether _NET_WM_STATE holds a state in which the window manager sizes the window.
bool sized_by_window_manager(xcb_connection_t* c, xcb_window_t window)
{
    static const xcb_atom_t state = intern(c, "_NET_WM_STATE");
    static const xcb_atom_t sizing[] = {intern(c, "_NET_WM_STATE_MAXIMIZED_VERT"),
                                        intern(c, "_NET_WM_STATE_MAXIMIZED_HORZ"),
                                        intern(c, "_NET_WM_STATE_FULLSCREEN")};
    // The last argument counts 32-bit units, so at most 32 states are read.
    reply<xcb_get_property_reply_t> states(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 32), nullptr), &std::free);
    if (!states || states->type != XCB_ATOM_ATOM || states->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(states.get()));
    const int count = xcb_get_property_value_length(states.get()) / 4;
    // One match is enough: a window maximized in height alone counts too. The test for
    // XCB_ATOM_NONE keeps a name that could not be interned from matching a zero in the list.
    for (int i = 0; i < count; ++i)
        for (const xcb_atom_t s : sizing)
            if (atoms[i] == s && s != XCB_ATOM_NONE)
                return true;
    return false;
}

}  // namespace

namespace pm {

std::optional<server_geometry> query_server_geometry(QWidget* widget)
{
    xcb_connection_t* c = connection();
    if (!c || !widget)
        return std::nullopt;
    // winId() gives the widget a native window if it has none yet.
    const auto window = static_cast<xcb_window_t>(widget->winId());
    // Both requests go out before either reply is awaited, so the two cost one round trip.
    const auto attributes_cookie = xcb_get_window_attributes(c, window);
    const auto geometry_cookie = xcb_get_geometry(c, window);
    reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributes_cookie, nullptr),
                                                        &std::free);
    reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr), &std::free);
    if (!attributes || !geometry)
        return std::nullopt;
    // The geometry's own x and y are relative to the parent, which is the window manager's frame
    // once it has reparented the window. Translating the window's (0, 0) to the root gives its
    // place on the screen.
    reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, geometry->root, 0, 0), nullptr),
        &std::free);
    if (!origin)
        return std::nullopt;
    const qreal scale = scale_of(widget);
    server_geometry g;
    g.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    g.inside = QRect(to_logical(origin->dst_x, scale), to_logical(origin->dst_y, scale),
                     to_logical(geometry->width, scale), to_logical(geometry->height, scale));
    // No property counts as no frame here; known_frame_extents keeps the two cases apart.
    g.frame = to_logical(frame_extents(c, window).value_or(QMargins()), scale);
    g.maximized = sized_by_window_manager(c, window);
    return g;
}

void request_frame_extents(QWidget* widget)
{
    xcb_connection_t* c = connection();
    if (!c || !widget)
        return;
    const auto window = static_cast<xcb_window_t>(widget->winId());
    // Only the root window is wanted from this reply, since the request has to be sent there.
    reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr),
                                             &std::free);
    if (!geometry)
        return;
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window;
    request.type = intern(c, "_NET_REQUEST_FRAME_EXTENTS");
    // The window manager listens on the root with these substructure masks; the event names the
    // window it concerns in its window field.
    xcb_send_event(c, 0, geometry->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&request));
    // No reply is awaited, so without the flush the event could stay in xcb's output buffer.
    xcb_flush(c);
}

std::optional<QMargins> known_frame_extents(QWidget* widget)
{
    xcb_connection_t* c = connection();
    if (!c || !widget)
        return std::nullopt;
    const std::optional<QMargins> m = frame_extents(c, static_cast<xcb_window_t>(widget->winId()));
    return m ? std::optional<QMargins>(to_logical(*m, scale_of(widget))) : std::nullopt;
}

void request_server_geometry(QWidget* widget, const QRect& inside)
{
    xcb_connection_t* c = connection();
    if (!c || !widget)
        return;
    const qreal scale = scale_of(widget);
    // The order of the values must follow the mask's bits: x, y, width, height. A negative
    // position passes through the cast as two's complement and the server reads it as signed.
    // Width and height are at least 1 because X refuses a window of size 0.
    const uint32_t values[] = {static_cast<uint32_t>(to_device(inside.x(), scale)),
                               static_cast<uint32_t>(to_device(inside.y(), scale)),
                               static_cast<uint32_t>(std::max(1, to_device(inside.width(), scale))),
                               static_cast<uint32_t>(std::max(1, to_device(inside.height(), scale)))};
    xcb_configure_window(c, static_cast<xcb_window_t>(widget->winId()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(c);
}

}  // namespace pm
