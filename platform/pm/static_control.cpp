// Statics: text, group box and bitmap. They take no input and tell their owner nothing.

#include "platform/pm/control_widgets.h"

#include <QGroupBox>
#include <QLabel>

namespace {

constexpr ULONG static_kind_mask = 0x00FF;

}  // namespace

namespace pm {

QWidget* make_static(HWND /*hwnd*/, const CREATESTRUCT& cs, QWidget* parent)
{
    switch (cs.flStyle & static_kind_mask) {
    case SS_GROUPBOX:
        return new QGroupBox(widget_text(cs.pszText), parent);
    default: {
        auto* label = new QLabel(QString::fromUtf8(cs.pszText ? cs.pszText : ""), parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    }
}

MRESULT static_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return control_default(hwnd, msg, mp1, mp2);
}

}  // namespace pm
