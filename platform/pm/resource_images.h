#pragma once
// Bitmap and icon resources as Qt images.

#include "platform/pm/resources.h"

#include <QIcon>
#include <QImage>

namespace pm {

QImage image_of(const bitmap_resource& bitmap);
// Icon resource id, or a null icon when there is none.
QIcon icon_of(ULONG id);

}  // namespace pm
