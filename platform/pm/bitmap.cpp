// Bitmaps: loaded from the program's resources by id, optionally stretched with
// nearest-neighbour pixels, and drawn into a presentation space.

#include "platform/pm/host.h"

#include "platform/os/handle_table.h"
#include "platform/pm/resources.h"

#include <QPainter>
#include <QWidget>

namespace {

struct bitmap {
    QImage image;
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

QImage image_of(const pm::bitmap_resource& r)
{
    QImage image(r.cx, r.cy, QImage::Format_RGB32);
    for (LONG y = 0; y < r.cy; ++y)
        for (LONG x = 0; x < r.cx; ++x)
            image.setPixel(x, y, 0xFF000000u | r.rgb_at(x, y));
    return image;
}

}  // namespace

HBITMAP GpiLoadBitmap(HPS /*hps*/, HMODULE /*hmod*/, ULONG id, LONG cx, LONG cy)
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
    b->image = image_of(*r);
    // The stretched image replaces the loaded one, so size queries and source rectangles work in
    // stretched pixels.
    if (!natural)
        b->image = b->image.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::FastTransformation);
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
    *pbmp = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), static_cast<USHORT>(b->image.width()),
                             static_cast<USHORT>(b->image.height()), 1, b->bits_per_pixel};
    return TRUE;
}

BOOL WinDrawBitmap(HPS hps, HBITMAP hbm, const RECTL* prclSrc, const POINTL* pptlDst,
                   COLOR /*clrFore*/, COLOR /*clrBack*/, ULONG /*fl*/)
{
    std::shared_ptr<bitmap> b = find_bitmap(hbm);
    if (!b || !pptlDst)
        return FALSE;
    const LONG bw = b->image.width();
    const LONG bh = b->image.height();
    // The source rectangle in the bitmap's own lower-left coordinates.
    QRect source(0, 0, bw, bh);
    // QImage rows count down from the top, so yTop is flipped: with bh 100, yBottom 10 and yTop
    // 30, the source starts at row 70 and is 20 high. The intersection cuts off what lies outside
    // the bitmap.
    if (prclSrc)
        source = QRect(prclSrc->xLeft, bh - prclSrc->yTop, prclSrc->xRight - prclSrc->xLeft,
                       prclSrc->yTop - prclSrc->yBottom) &
                 QRect(0, 0, bw, bh);
    if (source.isEmpty())
        return TRUE;
    // Moves the destination by what clipping cut from the left and bottom, so the remaining pixels
    // keep their place: xLeft -5 clips to 0 and shifts the drawing 5 right. QRect::bottom() is the
    // last row inside, hence the -1: row 89 of 100 gives 10.
    const LONG left = pptlDst->x + (prclSrc ? source.x() - prclSrc->xLeft : 0);
    const LONG bottom = pptlDst->y + (prclSrc ? (bh - source.bottom() - 1) - prclSrc->yBottom : 0);
    return pm::draw_image(hps, b->image, source, POINTL{left, bottom}) ? TRUE : FALSE;
}
