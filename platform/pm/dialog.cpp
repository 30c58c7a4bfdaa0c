// Dialogs: the modal loop shared by every modal window of the layer.

#include "platform/pm/dialog_host.h"

#include <QDialog>

namespace pm {

bool run_modal(QDialog& dialog)
{
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.exec();
    return true;
}

}  // namespace pm
