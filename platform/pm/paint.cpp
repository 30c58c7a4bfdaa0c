// Presentation spaces, the update region, fills, text, colours and fonts. A presentation
// space draws into the window's backing image at once; the widget shows the image.

#include "platform/pm/host.h"

#include "platform/os/handle_table.h"
#include "platform/pm/message_queue.h"
#include "platform/pm/window.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

struct presentation_space {
    HWND hwnd = NULLHANDLE;
    bool painting = false;  // from WinBeginPaint
    QRegion clip;           // Qt coordinates of the window
    QFont font;
    COLOR foreground = CLR_DEFAULT;
    std::unordered_map<LONG, QFont> logical_fonts;  // GpiCreateLogFont's, by lcid
};

// The table is allocated once and not deleted, so it stays usable while other static objects are
// destroyed at exit.
os::handle_table<presentation_space>& spaces()
{
    static auto* t = new os::handle_table<presentation_space>;
    return *t;
}

std::shared_ptr<presentation_space> find_ps(HPS hps)
{
    // HPS is as wide as a pointer but the table's keys have 32 bits. Without the range check the
    // cast below would cut a larger value down to what may be another space's handle.
    if (hps == NULLHANDLE || hps > 0xFFFFFFFFu)
        return nullptr;
    return spaces().find(static_cast<uint32_t>(hps));
}

HPS new_ps(HWND hwnd, bool painting, const QRegion& clip)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h)
        return NULLHANDLE;
    auto ps = std::make_shared<presentation_space>();
    ps->hwnd = hwnd;
    ps->painting = painting;
    ps->clip = clip;
    // The font is copied here, so a later WinSetPresParam affects only spaces made after it.
    ps->font = h->font;
    return spaces().add(ps);
}

// The default colour table of the old platform, which the Part's pixels are stated in.
QColor index_color(COLOR color)
{
    // The index is not checked here; color_of calls this only for 0 to 15.
    static const QRgb table[16] = {
        qRgb(255, 255, 255), qRgb(0, 0, 255),   qRgb(255, 0, 0),     qRgb(255, 0, 255),
        qRgb(0, 255, 0),     qRgb(0, 255, 255), qRgb(255, 255, 0),   qRgb(0, 0, 0),
        qRgb(128, 128, 128), qRgb(0, 0, 128),   qRgb(128, 0, 0),     qRgb(128, 0, 128),
        qRgb(0, 128, 0),     qRgb(0, 128, 128), qRgb(128, 128, 0),   qRgb(204, 204, 204)};
    return QColor(table[color]);
}

// Resolves named colours first, then table indices, then RGB. For example 2 is the table's red,
// while 0x0000FF is RGB blue. RGB values 0 to 15 can't be expressed, because they are taken as
// indices; negative values without a case give the fallback.
QColor color_of(COLOR color, QColor fallback)
{
    const QPalette palette = QApplication::palette();
    switch (color) {
    case CLR_DEFAULT:
        return fallback;
    case CLR_WHITE:
        return Qt::white;
    case CLR_BLACK:
        return Qt::black;
    case SYSCLR_WINDOW:
        return palette.color(QPalette::Base);
    case SYSCLR_WINDOWTEXT:
        return palette.color(QPalette::Text);
    case SYSCLR_BACKGROUND:
    case SYSCLR_DIALOGBACKGROUND:
        return palette.color(QPalette::Window);
    case SYSCLR_OUTPUTTEXT:
        return palette.color(QPalette::WindowText);
    default:
        break;
    }
    if (color >= 0 && color < 16)
        return index_color(color);
    // Anything else is an RGB value.
    if (color >= 0)
        return QColor(QRgb(static_cast<uint32_t>(color) & 0xFFFFFF));
    return fallback;
}

// Runs a drawing on the window's backing image inside the space's clip and shows it.
template <typename F>
bool draw(HPS hps, F&& paint)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    if (!ps)
        return false;
    pm::host_window* h = pm::host_of(ps->hwnd);
    if (!h)
        return false;
    if (!h->paints_itself || h->image.isNull())
        return true;  // a control draws itself; nothing to put on its image
    QPainter p(&h->image);
    const QRegion clip = ps->clip & QRect(0, 0, h->cx, h->cy);
    p.setClipRegion(clip);
    paint(p, *ps, *h);
    p.end();
    if (h->widget)
        h->widget->update(clip);
    return true;
}

// The children of hwnd that overlap region (Qt coordinates of hwnd), each with its part.
void invalidate_tree(HWND hwnd, const QRegion& region, bool children)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h || !h->widget)
        return;
    // A window that paints itself collects the region for a WM_PAINT; any other widget is
    // repainted by Qt.
    if (h->paints_itself)
        pm::invalidate(hwnd, region);
    else
        h->widget->update(region);
    // A frame passes the region on even when children were not asked for, and from there it goes
    // down through all levels, since the recursion passes true.
    if (!children && !h->frame)
        return;
    for (HWND child : pm::children_of(hwnd)) {
        const pm::host_window* c = pm::host_of(child);
        if (!c || !c->widget)
            continue;
        const QRect g = c->widget->geometry();
        // Moves the overlap into the child's own coordinates. With the child at (10, 20), 50 by
        // 50, and a region of 30 by 40 from the origin, the overlap is 20 by 20 at (10, 20) and
        // becomes 20 by 20 at (0, 0).
        const QRegion part = (region & g).translated(-g.topLeft());
        if (!part.isEmpty())
            invalidate_tree(child, part, true);
    }
}

QRegion whole(const pm::host_window& h)
{
    return QRegion(0, 0, h.cx, h.cy);
}

// A hidden window, or one inside a hidden parent, keeps its update region and becomes due once it
// is visible.
bool needs_paint(HWND hwnd)
{
    const pm::host_window* h = pm::host_of(hwnd);
    return h && h->paints_itself && !h->update.isEmpty() && h->widget && h->widget->isVisible();
}

// Face names of the old platform and the Debian fonts that stand in for them.
QString face_for(const std::string& face)
{
    // Names must match exactly, including case; an unknown face gets the sans font.
    if (face == "Courier" || face == "System Monospaced" || face == "System VIO")
        return QStringLiteral("DejaVu Sans Mono");
    if (face == "Tms Rmn" || face == "Times New Roman")
        return QStringLiteral("DejaVu Serif");
    return QStringLiteral("DejaVu Sans");  // Helv, Helvetica, System Proportional, ...
}

}  // namespace

namespace pm {

// DejaVu Sans 9 pt (12 px), the usual Debian desktop font.
QFont default_font()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    return font;
}

// "points.face": the point size at 96 pixels per inch, rounded down, so "8.Helv" is DejaVu
// Sans at 10 px, whose 11-pixel line fits the lamp's label.
QFont font_from_name(const char* name)
{
    const std::string s = name ? name : "";
    const size_t dot = s.find('.');
    int points = 0;
    if (dot == std::string::npos || dot == 0 || dot + 1 >= s.size())
        return default_font();
    for (size_t i = 0; i < dot; ++i) {
        // The limit is tested before a digit is added, so points can't pass 9999 and the pixel
        // calculation can't overflow. A sign or a decimal part also leads to the default font.
        if (s[i] < '0' || s[i] > '9' || points > 999)
            return default_font();
        points = points * 10 + (s[i] - '0');
    }
    if (points == 0)
        return default_font();
    std::string face = s.substr(dot + 1);
    const size_t style = face.find('.');  // "10.Helv.Bold"
    // Only the exact style "Bold" counts. "10.Helv.Bold" gives the face Helv, bold, at 13 pixels.
    const bool bold = style != std::string::npos && face.substr(style + 1) == "Bold";
    face = face.substr(0, style);
    QFont font(face_for(face));
    // Multiplying first matters: 96 / 72 alone would be 1 in integers. The smallest size, 1 point,
    // still gives 1 pixel.
    font.setPixelSize(points * 96 / 72);
    font.setBold(bold);
    return font;
}

void invalidate(HWND hwnd, const QRegion& region)
{
    host_window* h = host_of(hwnd);
    if (!h || !h->paints_itself)
        return;
    // Adds to what is already waiting, cut to the window, so a region wholly outside it wakes
    // nobody by itself.
    h->update |= region & QRect(0, 0, h->cx, h->cy);
    if (!h->update.isEmpty())
        wake_for_pending();
}

void validate_window(HWND hwnd)
{
    if (host_window* h = host_of(hwnd))
        h->update = QRegion();
}

bool draw_image(HPS hps, const QImage& image, const QRect& source, POINTL dst)
{
    return draw(hps, [&](QPainter& p, const presentation_space&, const host_window& h) {
        // source is in the window's pixels; an image made for a high-density screen holds
        // more of its own for each.
        const qreal scale = image.devicePixelRatio();
        const QRectF pixels(source.x() * scale, source.y() * scale, source.width() * scale,
                            source.height() * scale);
        p.drawImage(QPointF(dst.x, h.cy - (dst.y + source.height())), image, pixels);
    });
}

qreal scale_of(HPS hps)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    const host_window* h = ps ? host_of(ps->hwnd) : nullptr;
    if (h && h->paints_itself && !h->image.isNull())
        return h->image.devicePixelRatio();
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? qGuiApp->devicePixelRatio() : 1.0;
}

// Only looks: the region stays until WinBeginPaint or a validation empties it, so the same window
// is found again until then.
HWND next_paint(HWND filter)
{
    // Widgets exist only under a QApplication; with a plain QCoreApplication there is nothing to
    // paint.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return NULLHANDLE;
    // Breadth first, so a parent paints before the children it may paint over.
    std::vector<HWND> level;
    if (filter != NULLHANDLE) {
        level.push_back(filter);
    } else {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (HWND hwnd = window_of(top))
                level.push_back(hwnd);
    }
    while (!level.empty()) {
        for (HWND hwnd : level)
            if (needs_paint(hwnd))
                return hwnd;
        std::vector<HWND> next;
        // Children are followed even when their parent needs no paint itself.
        for (HWND hwnd : level)
            for (HWND child : children_of(hwnd))
                next.push_back(child);
        level = std::move(next);
    }
    return NULLHANDLE;
}

}  // namespace pm

HPS WinGetPS(HWND hwnd)
{
    const pm::host_window* h = pm::host_of(hwnd);
    if (!h)
        return NULLHANDLE;
    // The clip is the window's size at this moment; a space held while the window grows does not
    // cover the new part.
    return new_ps(hwnd, false, whole(*h));
}

BOOL WinReleasePS(HPS hps)
{
    if (!find_ps(hps))
        return FALSE;
    spaces().remove(static_cast<uint32_t>(hps));
    return TRUE;
}

HPS WinBeginPaint(HWND hwnd, HPS hps, RECTL* prclUpdate)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h)
        return NULLHANDLE;
    // A WM_PAINT the program sends itself finds nothing invalid: it paints everything.
    QRegion region = h->update.isEmpty() ? whole(*h) : h->update;
    // Emptied before the program draws, so anything invalidated during the painting collects for
    // another WM_PAINT.
    h->update = QRegion();
    if (prclUpdate)
        *prclUpdate = pm::from_qt(hwnd, region.boundingRect());
    // A space the caller brings keeps its settings and gets the update clip.
    if (std::shared_ptr<presentation_space> ps = find_ps(hps)) {
        ps->clip = region;
        return hps;
    }
    return new_ps(hwnd, true, region);
}

BOOL WinEndPaint(HPS hps)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    if (!ps)
        return FALSE;
    // Only a space made by WinBeginPaint ends here. One the caller brought from WinGetPS stays
    // until WinReleasePS.
    if (ps->painting)
        spaces().remove(static_cast<uint32_t>(hps));
    return TRUE;
}

BOOL WinInvalidateRect(HWND hwnd, const RECTL* prcl, BOOL includeChildren)
{
    const pm::host_window* h = pm::host_of(hwnd);
    if (!h)
        return FALSE;
    const QRegion region = prcl ? QRegion(pm::to_qt(hwnd, *prcl)) : whole(*h);
    invalidate_tree(hwnd, region, includeChildren != FALSE);
    return TRUE;
}

BOOL WinValidateRect(HWND hwnd, const RECTL* prcl, BOOL includeChildren)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h)
        return FALSE;
    const QRegion region = prcl ? QRegion(pm::to_qt(hwnd, *prcl)) : whole(*h);
    // Unlike invalidation, a frame does not pass this on unless includeChildren is set.
    h->update -= region;
    if (includeChildren) {
        for (HWND child : pm::children_of(hwnd)) {
            const pm::host_window* c = pm::host_of(child);
            if (!c || !c->widget)
                continue;
            const QRect g = c->widget->geometry();
            const QRegion part = (region & g).translated(-g.topLeft());
            if (!part.isEmpty()) {
                // The recursive call expects lower-left coordinates. The overlap of two rectangles
                // is a rectangle, so its bounding box loses nothing.
                const RECTL r = pm::from_qt(child, part.boundingRect());
                WinValidateRect(child, &r, TRUE);
            }
        }
    }
    return TRUE;
}

BOOL WinFillRect(HPS hps, const RECTL* prcl, COLOR color)
{
    if (!prcl)
        return FALSE;
    return draw(hps, [&](QPainter& p, const presentation_space& ps, const pm::host_window&) {
        // CLR_DEFAULT fills with white.
        p.fillRect(pm::to_qt(ps.hwnd, *prcl), color_of(color, Qt::white));
    }) ? TRUE : FALSE;
}

LONG WinDrawText(HPS hps, LONG cchText, PSZ text, RECTL* prcl, COLOR clrFore, COLOR clrBack,
                 ULONG flCmd)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    if (!ps || !text || !prcl)
        return 0;
    const QByteArray bytes = cchText < 0 ? QByteArray(text) : QByteArray(text, cchText);
    QString s = QString::fromUtf8(bytes);
    int flags = 0;
    flags |= (flCmd & DT_CENTER) ? Qt::AlignHCenter : (flCmd & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    flags |= (flCmd & DT_BOTTOM) ? Qt::AlignBottom : (flCmd & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
    if (flCmd & DT_WORDBREAK)
        flags |= Qt::TextWordWrap;
    if (flCmd & DT_MNEMONIC) {
        s.replace(u'&', QStringLiteral("&&"));
        s.replace(u'~', u'&');
        flags |= Qt::TextShowMnemonic;
    }
    const QRect area = pm::to_qt(ps->hwnd, *prcl);
    if (flCmd & DT_QUERYEXTENT) {
        const QRect used = QFontMetrics(ps->font).boundingRect(area, flags, s);
        *prcl = pm::from_qt(ps->hwnd, used);
        return static_cast<LONG>(bytes.size());
    }
    const bool attrs = (flCmd & DT_TEXTATTRS) != 0;
    const QColor fore = color_of(attrs ? ps->foreground : clrFore, Qt::black);
    const QColor back = color_of(attrs ? CLR_BACKGROUND : clrBack, Qt::white);
    draw(hps, [&](QPainter& p, const presentation_space& space, const pm::host_window&) {
        if (flCmd & DT_ERASERECT)
            p.fillRect(area, back);
        // Whole pixels only, as the old system's text: a window that draws the same text
        // again over itself without erasing (the lamp at every state change) then leaves
        // the same pixels, where blended edges would darken at every drawing.
        QFont font = space.font;
        font.setStyleStrategy(QFont::NoAntialias);
        p.setFont(font);
        p.setPen(fore);
        p.drawText(area, flags, s);
    });
    return static_cast<LONG>(bytes.size());
}

BOOL GpiSetColor(HPS hps, COLOR color)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    if (!ps)
        return FALSE;
    // Stored unresolved, so a SYSCLR_* value follows the palette in force when the text is drawn.
    ps->foreground = color;
    return TRUE;
}

LONG GpiCreateLogFont(HPS hps, const char* /*pName*/, LONG lcid, const FATTRS* pfat)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    if (!ps || !pfat || lcid < 1 || lcid > 254 || pfat->lMaxBaselineExt <= 0)
        return GPI_ERROR;
    const std::string face(pfat->szFacename, strnlen(pfat->szFacename, sizeof pfat->szFacename));
    QFont font(face_for(face));
    // A line is a little more than the pixel size: the largest whose line still fits.
    int pixels = static_cast<int>(pfat->lMaxBaselineExt);
    for (; pixels > 1; --pixels) {
        font.setPixelSize(pixels);
        const QFontMetrics m(font);
        if (m.ascent() + m.descent() <= pfat->lMaxBaselineExt)
            break;
    }
    font.setPixelSize(pixels);
    ps->logical_fonts[lcid] = font;
    return FONT_MATCH;
}

BOOL GpiSetCharSet(HPS hps, LONG lcid)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    if (!ps)
        return FALSE;
    if (lcid == LCID_DEFAULT) {
        const pm::host_window* h = pm::host_of(ps->hwnd);
        ps->font = h ? h->font : pm::default_font();
        return TRUE;
    }
    const auto it = ps->logical_fonts.find(lcid);
    if (it == ps->logical_fonts.end())
        return FALSE;
    ps->font = it->second;
    return TRUE;
}

BOOL GpiQueryFontMetrics(HPS hps, LONG cbMetrics, FONTMETRICS* pfm)
{
    std::shared_ptr<presentation_space> ps = find_ps(hps);
    if (!ps || !pfm || cbMetrics <= 0)
        return FALSE;
    const QFontMetrics m(ps->font);
    FONTMETRICS fm{};
    const QByteArray family = ps->font.family().toUtf8();
    // The structure starts zeroed and one byte is held back, so a cut name still ends in a NUL.
    std::strncpy(fm.szFamilyname, family.constData(), sizeof fm.szFamilyname - 1);
    std::strncpy(fm.szFacename, family.constData(), sizeof fm.szFacename - 1);
    fm.lEmHeight = ps->font.pixelSize();
    fm.lXHeight = m.xHeight();
    fm.lMaxAscender = m.ascent();
    fm.lMaxDescender = m.descent();
    // Held at zero for fonts whose line is lower than their pixel size.
    fm.lInternalLeading = std::max(0, m.height() - ps->font.pixelSize());
    fm.lExternalLeading = m.leading();
    fm.lAveCharWidth = m.averageCharWidth();
    // Qt's maxWidth() is the widest glyph of the whole font, about twice the widest
    // character the program ever draws.
    int widest = 0;
    for (char16_t c = 0x20; c < 0x7F; ++c)
        widest = std::max(widest, m.horizontalAdvance(QChar(c)));
    fm.lMaxCharInc = widest;
    fm.lEmInc = widest;
    fm.lMaxBaselineExt = m.ascent() + m.descent();
    // Copies no more than the caller's size; 64 bytes, for instance, bring just the two names.
    std::memcpy(pfm, &fm, std::min<size_t>(static_cast<size_t>(cbMetrics), sizeof fm));
    return TRUE;
}

BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG cbParam, const void* pbParam)
{
    pm::host_window* h = pm::host_of(hwnd);
    if (!h || !pbParam || id != PP_FONTNAMESIZE)
        return FALSE;
    const char* bytes = static_cast<const char*>(pbParam);
    // Reading stops at cbParam, so the parameter needs no NUL of its own.
    const std::string name(bytes, strnlen(bytes, cbParam));
    // A malformed name is not an error: it sets the default font and the call still answers TRUE.
    h->font = pm::font_from_name(name.c_str());
    if (h->widget && !h->paints_itself)
        h->widget->setFont(h->font);
    // Sent after the font is stored, so a space the window procedure opens in reply already has
    // it.
    WinSendMsg(hwnd, WM_PRESPARAMCHANGED, MPFROMLONG(static_cast<LONG>(id)), 0);
    return TRUE;
}
