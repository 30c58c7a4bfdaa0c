#pragma once
// The Qt side of the modal windows (dialogs, message box, file dialog). Loop thread only.

class QDialog;

namespace pm {

// Shows the dialog application-modal and runs the loop (posted messages, input, paints and
// timers of every other window go on) until the dialog is closed. False when the loop
// ended for WM_QUIT first (the dialog is then closed), or one waited already (the dialog is
// then never shown).
bool run_modal(QDialog& dialog);

}  // namespace pm
