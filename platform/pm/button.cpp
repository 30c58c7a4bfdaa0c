// Push buttons and auto check boxes: a click of a push button posts WM_COMMAND to the owner,
// a check box toggles itself and sends WM_CONTROL BN_CLICKED.

#include "platform/pm/control_widgets.h"

#include <QCheckBox>
#include <QPushButton>

namespace {

constexpr ULONG button_kind_mask = 0x000F;

}  // namespace

namespace pm {

QWidget* make_button(HWND hwnd, const CREATESTRUCT& cs, QWidget* parent)
{
    const QString text = widget_text(cs.pszText);
    if ((cs.flStyle & button_kind_mask) == BS_AUTOCHECKBOX) {
        auto* box = new QCheckBox(text, parent);
        QObject::connect(box, &QCheckBox::clicked, box, [hwnd] { notify_owner(hwnd, BN_CLICKED); });
        return box;
    }
    auto* button = new QPushButton(text, parent);
    // Enter is the dialog's to handle (the focused button, else the default one).
    button->setAutoDefault(false);
    button->setDefault((cs.flStyle & BS_DEFAULT) != 0);
    QObject::connect(button, &QPushButton::clicked, button, [hwnd] { post_command(hwnd); });
    return button;
}

MRESULT button_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case BM_SETCHECK:
    case BM_QUERYCHECK: {
        auto* box = control_as<QCheckBox>(hwnd);
        if (!box)
            return 0;
        const MRESULT was = box->isChecked() ? 1 : 0;
        // Setting the state is the program's doing and reports nothing: QCheckBox's
        // clicked() comes from the user only.
        if (msg == BM_SETCHECK)
            box->setChecked(SHORT1FROMMP(mp1) != 0);
        return was;
    }
    default:
        return control_default(hwnd, msg, mp1, mp2);
    }
}

}  // namespace pm
