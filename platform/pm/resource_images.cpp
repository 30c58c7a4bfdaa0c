// Palette images of the resources turned into Qt's images.

#include "platform/pm/resource_images.h"

#include <QPixmap>

namespace pm {

// Expands each palette index into an opaque 32-bit pixel, alpha forced to 0xFF. Rows need no flip,
// as both images start at the top.
QImage image_of(const bitmap_resource& bitmap)
{
    QImage image(bitmap.cx, bitmap.cy, QImage::Format_RGB32);
    for (LONG y = 0; y < bitmap.cy; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (LONG x = 0; x < bitmap.cx; ++x)
            line[x] = 0xFF000000u | bitmap.rgb_at(x, y);
    }
    return image;
}

QIcon icon_of(ULONG id)
{
    // An unknown id gives a null icon, which callers can test with isNull().
    const icon_resource* icon = find_resource<icon_resource>(id);
    return icon ? QIcon(QPixmap::fromImage(image_of(icon->image))) : QIcon();
}

}  // namespace pm
