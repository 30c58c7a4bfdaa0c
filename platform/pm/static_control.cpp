// Statics: text, group box and bitmap. They take no input and tell their owner nothing.

#include "platform/pm/control_widgets.h"

#include <QGroupBox>
#include <QLabel>

namespace {

constexpr ULONG static_kind_mask = 0x00FF;

QWidget* make_static(const CREATESTRUCT& cs)
{
    QWidget* parent = pm::parent_widget(cs.hwndParent);
    const QString text = pm::widget_text(cs.pszText);
    switch (cs.flStyle & static_kind_mask) {
    case SS_GROUPBOX:
        return new QGroupBox(text, parent);
    default: {
        auto* label = new QLabel(text, parent);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    }
}

}  // namespace

namespace pm {

MRESULT static_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = static_cast<const CREATESTRUCT*>(PVOIDFROMMP(mp2));
        QWidget* widget = make_static(*cs);
        widget->resize(cs->cx, cs->cy);
        bind_control(hwnd, widget);
        return 0;
    }
    case WM_DESTROY:
        delete control_widget(hwnd);
        unbind_control(hwnd);
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

}  // namespace pm
