// Statics: text, group box and bitmap. They take no input and tell their owner nothing.

#include "platform/pm/control_widgets.h"

#include <cstdio>

#include "platform/pm/resource_images.h"

#include <QGroupBox>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr ULONG static_kind_mask = 0x00FF;

// "#1104" or "1104": the bitmap resource a bitmap static shows; 0 for none.
ULONG bitmap_id(PSZ text)
{
    if (!text)
        return 0;
    if (*text == '#')
        ++text;
    char* end = nullptr;
    const unsigned long id = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' ? static_cast<ULONG>(id) : 0;
}

// Shows its bitmap at its own size from the lower-left corner; the image is the widget's
// own and goes with it.
struct bitmap_static : QWidget {
    bitmap_static(QImage picture, QWidget* parent) : QWidget(parent), image(std::move(picture)) {}

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.drawImage(0, height() - image.height(), image);
    }

    QImage image;
};

}  // namespace

namespace pm {

QWidget* make_static(HWND /*hwnd*/, const CREATESTRUCT& cs, QWidget* parent)
{
    switch (cs.flStyle & static_kind_mask) {
    case SS_GROUPBOX:
        return new QGroupBox(widget_text(cs.pszText), parent);
    case SS_BITMAP: {
        const bitmap_resource* bitmap = find_resource<bitmap_resource>(bitmap_id(cs.pszText));
        if (!bitmap)
            std::fprintf(stderr, "static %u: no bitmap \"%s\"\n", cs.id, cs.pszText ? cs.pszText : "");
        return new bitmap_static(bitmap ? image_of(*bitmap) : QImage(), parent);
    }
    default: {
        auto* label = new QLabel(QString::fromUtf8(cs.pszText ? cs.pszText : ""), parent);
        label->setTextFormat(Qt::PlainText);
        Qt::Alignment align = (cs.flStyle & DT_CENTER)  ? Qt::AlignHCenter
                              : (cs.flStyle & DT_RIGHT) ? Qt::AlignRight
                                                        : Qt::AlignLeft;
        align |= (cs.flStyle & DT_VCENTER)  ? Qt::AlignVCenter
                 : (cs.flStyle & DT_BOTTOM) ? Qt::AlignBottom
                                            : Qt::AlignTop;
        label->setAlignment(align);
        label->setWordWrap((cs.flStyle & DT_WORDBREAK) != 0);
        return label;
    }
    }
}

MRESULT static_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_CREATE) {
        // A bitmap static takes its bitmap's size, growing up and to the right from its
        // lower-left corner, and moves down if it would reach past its parent's top: the
        // picture is shown whole even where the rectangle it was given is smaller.
        auto* bitmap = control_as<bitmap_static>(hwnd);
        const auto* cs = static_cast<const CREATESTRUCT*>(PVOIDFROMMP(mp2));
        QWidget* parent = bitmap ? bitmap->parentWidget() : nullptr;
        if (bitmap && parent && !bitmap->image.isNull()) {
            const LONG cy = bitmap->image.height();
            const LONG y = std::max<LONG>(0, std::min<LONG>(cs->y, parent->height() - cy));
            WinSetWindowPos(hwnd, NULLHANDLE, cs->x, y, bitmap->image.width(), cy, SWP_MOVE | SWP_SIZE);
        }
        return 0;
    }
    return control_default(hwnd, msg, mp1, mp2);
}

}  // namespace pm
