// Bitmaps: loaded from the program's resources by id, optionally stretched with
// nearest-neighbour pixels, and drawn into a presentation space. On a high-density screen a
// bitmap is stretched to the screen's pixels for the size asked in the window's: its edges
// stay sharp and fall on the screen's pixels, not on blocks of them.

#include "platform/pm/host.h"

#include "platform/os/handle_table.h"
#include "platform/pm/resource_images.h"
#include "platform/pm/resources.h"

#include <cstdint>
#include <vector>

namespace {

struct bitmap {
    QImage image;  // device pixels, with their ratio to the window's
    LONG cx = 0;   // the size in the window's pixels
    LONG cy = 0;
    // The depth the resource declares, kept for queries only; the pixels themselves are held as
    // 32-bit RGB whatever it says.
    USHORT bits_per_pixel = 0;
};

os::handle_table<bitmap>& bitmaps()
{
    static auto* t = new os::handle_table<bitmap>;
    return *t;
}

// The range check comes before the cast because a wider handle would be cut to its low 32 bits:
// 0x100000001 would find bitmap 1. The shared pointer keeps the image alive for the caller even if
// the handle is removed meanwhile.
std::shared_ptr<bitmap> find_bitmap(HBITMAP hbm)
{
    if (hbm == NULLHANDLE || hbm > 0xFFFFFFFFu)
        return nullptr;
    return bitmaps().find(static_cast<uint32_t>(hbm));
}

// Each pixel of the stretched image takes the source pixel under its centre, worked out in
// integers. Qt's fast scaling steps through the source in fixed point and, past about a
// thousand pixels, lands a row or column late, which shows where two images must meet.
QImage stretched(const QImage& source, LONG cx, LONG cy)
{
    const int64_t sw = source.width();
    const int64_t sh = source.height();
    QImage image(cx, cy, QImage::Format_RGB32);
    std::vector<int> columns(static_cast<size_t>(cx));
    for (LONG x = 0; x < cx; ++x)
        columns[x] = static_cast<int>((2 * int64_t{x} + 1) * sw / (2 * int64_t{cx}));
    for (LONG y = 0; y < cy; ++y) {
        const int row = static_cast<int>((2 * int64_t{y} + 1) * sh / (2 * int64_t{cy}));
        const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(row));
        auto* to = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (LONG x = 0; x < cx; ++x)
            to[x] = from[columns[x]];
    }
    return image;
}

}  // namespace

HBITMAP GpiLoadBitmap(HPS hps, HMODULE /*hmod*/, ULONG id, LONG cx, LONG cy)
{
    const pm::bitmap_resource* r = pm::find_resource<pm::bitmap_resource>(id);
    if (!r || r->cx <= 0 || r->cy <= 0)
        return NULLHANDLE;
    const bool natural = cx == 0 && cy == 0;
    // A size that is not natural must have area; a stretch to nothing is no bitmap.
    if (!natural && (cx <= 0 || cy <= 0))
        return NULLHANDLE;
    auto b = std::make_shared<bitmap>();
    b->bits_per_pixel = r->bits_per_pixel;
    b->cx = natural ? r->cx : cx;
    b->cy = natural ? r->cy : cy;
    b->image = pm::image_of(*r);
    const qreal scale = pm::scale_of(hps);
    const LONG device_cx = qRound(b->cx * scale);
    const LONG device_cy = qRound(b->cy * scale);
    if (device_cx != r->cx || device_cy != r->cy)
        b->image = stretched(b->image, device_cx, device_cy);
    b->image.setDevicePixelRatio(scale);
    return bitmaps().add(b);
}

BOOL GpiDeleteBitmap(HBITMAP hbm)
{
    if (!find_bitmap(hbm))
        return FALSE;
    bitmaps().remove(static_cast<uint32_t>(hbm));
    return TRUE;
}

BOOL GpiQueryBitmapParameters(HBITMAP hbm, BITMAPINFOHEADER* pbmp)
{
    std::shared_ptr<bitmap> b = find_bitmap(hbm);
    if (!b || !pbmp)
        return FALSE;
    *pbmp = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), static_cast<USHORT>(b->cx),
                             static_cast<USHORT>(b->cy), 1, b->bits_per_pixel};
    return TRUE;
}

BOOL WinDrawBitmap(HPS hps, HBITMAP hbm, const RECTL* prclSrc, const POINTL* pptlDst,
                   COLOR /*clrFore*/, COLOR /*clrBack*/, ULONG /*fl*/)
{
    std::shared_ptr<bitmap> b = find_bitmap(hbm);
    if (!b || !pptlDst)
        return FALSE;
    const LONG bw = b->cx;
    const LONG bh = b->cy;
    // The source rectangle in the bitmap's own lower-left coordinates.
    QRect source(0, 0, bw, bh);
    if (prclSrc)
        source = QRect(prclSrc->xLeft, bh - prclSrc->yTop, prclSrc->xRight - prclSrc->xLeft,
                       prclSrc->yTop - prclSrc->yBottom) &
                 QRect(0, 0, bw, bh);
    if (source.isEmpty())
        return TRUE;
    const LONG left = pptlDst->x + (prclSrc ? source.x() - prclSrc->xLeft : 0);
    const LONG bottom = pptlDst->y + (prclSrc ? (bh - source.bottom() - 1) - prclSrc->yBottom : 0);
    return pm::draw_image(hps, b->image, source, POINTL{left, bottom}) ? TRUE : FALSE;
}

namespace pm {

bool draw_bitmap_pixels_of(HPS hps, HBITMAP hbm, const POINTL& dst, uint32_t match_rgb,
                           uint32_t paint_rgb)
{
    std::shared_ptr<bitmap> b = find_bitmap(hbm);
    if (!b)
        return false;
    QImage picked(b->image.size(), QImage::Format_ARGB32);
    const QRgb match = 0xFF000000u | match_rgb;
    const QRgb paint = 0xFF000000u | paint_rgb;
    for (int y = 0; y < b->image.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(b->image.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(picked.scanLine(y));
        for (int x = 0; x < b->image.width(); ++x)
            to[x] = (from[x] | 0xFF000000u) == match ? paint : 0;
    }
    picked.setDevicePixelRatio(b->image.devicePixelRatio());
    return pm::draw_image(hps, picked, QRect(0, 0, b->cx, b->cy), dst);
}

}  // namespace pm
