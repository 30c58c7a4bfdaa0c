/*
 * Shows the MIDI outputs as a fixed set of check boxes and the inputs as a spin button, and
 * applies a change as soon as it is made. Fill reads the present setting and devices, sets the
 * controls and records in state which name each control stands for; Chosen reads the controls back
 * through those names. A click goes from WM_CONTROL to Chosen, to UseOutputs and to Fill again, so
 * the dialog ends up showing what ReadOutputs then reports. While state.filling is set, WM_CONTROL
 * is ignored.
 */
#include "ui/outputs_dialog.h"

#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/help.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/output_settings.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr const char* NOT_PRESENT = " (not present)";

// A slot or spin index has a meaning only through these lists, so they must be rebuilt together
// with the controls, as Fill does.
struct DialogState {
    std::vector<std::string> outputs;  // the check boxes' names, by slot
    std::vector<std::string> inputs;   // the MIDI IN spin button's, by index; "" is none
    bool filling = false;              // the dialog sets its controls: no change to apply
};

DialogState state;

bool Contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A known prefix is replaced by its shown kind, so "alsa:Piano" reads "ALSA: Piano"; a name of no
// known kind is shown as it is.
std::string Label(const std::string& name)
{
    const std::pair<const char*, const char*> kinds[] = {
        {"alsa:", "ALSA: "}, {"jack:", "JACK: "}, {"rawmidi:", "Raw MIDI: "}};
    if (name == "synth")
        return "Synthesizer (FluidSynth)";
    if (name == "null")
        return "Nothing (null)";
    for (const auto& [prefix, shown] : kinds)
        if (name.starts_with(prefix))
            return shown + name.substr(std::string(prefix).size());
    return name;
}

std::string Note(size_t notShown)
{
    std::string note;
    if (const char* variable = OutputsEnvironment())
        note = std::string(variable) + " is set and decides the outputs at every start: changes here "
               "last until Tarnelio ends.";
    else
        note = "Changes apply at once and are kept for later sessions, by name: a device plugged in "
               "again is found again.";
    if (notShown > 0)
        note += " " + std::to_string(notShown) + " more outputs are not shown.";
    return note;
}

// Rebuilds lists and controls from nothing, so it can run at any time: at the start, after a
// change and for Refresh.
void Fill(HWND hwnd)
{
    // Set before the first control is touched: setting a check or the spin value can send
    // WM_CONTROL, which would otherwise apply a half-filled dialog.
    state.filling = true;
    OutputsNow now;
    const bool open = ReadOutputs(now);
    // The chosen names come first: a chosen device that is gone keeps its box, and the slot limit
    // cuts off unchosen names before chosen ones.
    state.outputs = now.chosen.outputs;
    for (const std::string& name : now.outputs)
        if (!Contains(state.outputs, name))
            state.outputs.push_back(name);
    // Compared before subtracting, since the sizes are unsigned and would wrap; three names more
    // than there are slots give 3.
    const size_t notShown = state.outputs.size() > OUTPUTS_SLOTS ? state.outputs.size() - OUTPUTS_SLOTS : 0;
    state.outputs.resize(std::min<size_t>(state.outputs.size(), OUTPUTS_SLOTS));
    for (unsigned slot = 0; slot < OUTPUTS_SLOTS; ++slot) {
        const HWND box = WinWindowFromID(hwnd, IDC_OUTPUTS_FIRST + slot);
        const bool used = slot < state.outputs.size();
        WinShowWindow(box, used);
        if (!used)
            continue;
        const std::string& name = state.outputs[slot];
        // An output in use counts as present even when the list of available ones lacks it.
        const bool present = Contains(now.outputs, name) || Contains(now.inUse.outputs, name);
        WinSetWindowText(box, (Label(name) + (present ? "" : NOT_PRESENT)).c_str());
        WinSendMsg(box, BM_SETCHECK, MPFROMSHORT(Contains(now.chosen.outputs, name) ? 1 : 0), 0);
        WinEnableWindow(box, open);
    }

    state.inputs = {""};
    std::vector<std::string> labels = {"None"};
    // A chosen input that is not listed gets an entry of its own after "None", so that applying
    // some other change does not drop it.
    if (!now.chosen.input.empty() && !Contains(now.inputs, now.chosen.input)) {
        state.inputs.push_back(now.chosen.input);
        labels.push_back(Label(now.chosen.input) + (now.inUse.input == now.chosen.input ? "" : NOT_PRESENT));
    }
    for (const std::string& name : now.inputs) {
        state.inputs.push_back(name);
        labels.push_back(Label(name));
    }
    // The items point into the labels' own text, so labels must be complete by now: a later
    // push_back could move the strings.
    std::vector<PSZ> items;
    for (const std::string& label : labels)
        items.push_back(label.c_str());
    // The position in state.inputs is the spin button's value: with "None", "alsa:A" and "alsa:B",
    // a chosen "alsa:B" gives 2.
    const auto chosen = std::find(state.inputs.begin(), state.inputs.end(), now.chosen.input);
    WinSendDlgItemMsg(hwnd, IDC_OUTPUTS_IN, SPBM_SETARRAY, MPFROMP(items.data()), MPFROMLONG(items.size()));
    WinSendDlgItemMsg(hwnd, IDC_OUTPUTS_IN, SPBM_SETCURRENTVALUE,
                      MPFROMLONG(chosen == state.inputs.end() ? 0 : chosen - state.inputs.begin()), 0);
    WinEnableWindow(WinWindowFromID(hwnd, IDC_OUTPUTS_IN), open);
    WinSetWindowText(WinWindowFromID(hwnd, IDC_OUTPUTS_NOTE), Note(notShown).c_str());
    state.filling = false;
}

// Relies on the lists of the last Fill, which also keeps state.outputs within the slots that have
// a box.
OutputChoice Chosen(HWND hwnd)
{
    OutputChoice choice;
    for (unsigned slot = 0; slot < state.outputs.size(); ++slot)
        if (WinSendDlgItemMsg(hwnd, IDC_OUTPUTS_FIRST + slot, BM_QUERYCHECK, 0, 0) != 0)
            choice.outputs.push_back(state.outputs[slot]);
    // Stays 0, which is "None", if the query writes nothing; an index outside the list also leaves
    // the input unchosen.
    LONG input = 0;
    WinSendDlgItemMsg(hwnd, IDC_OUTPUTS_IN, SPBM_QUERYVALUE, MPFROMP(&input), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID));
    if (input > 0 && static_cast<size_t>(input) < state.inputs.size())
        choice.input = state.inputs[input];
    return choice;
}

}  // namespace

MRESULT OutputsDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        Fill(hwnd);
        break;
    case WM_CONTROL: {
        if (state.filling)
            break;
        const USHORT id = SHORT1FROMMP(mp1);
        const USHORT code = SHORT2FROMMP(mp1);
        const bool box = id >= IDC_OUTPUTS_FIRST && id < IDC_OUTPUTS_FIRST + OUTPUTS_SLOTS && code == BN_CLICKED;
        if (!box && !(id == IDC_OUTPUTS_IN && code == SPBN_CHANGE))
            break;
        const OutputChoice choice = Chosen(hwnd);
        // MIDI OUT always goes somewhere: the last output stays ticked.
        if (choice.outputs.empty()) {
            state.filling = true;
            WinSendDlgItemMsg(hwnd, id, BM_SETCHECK, MPFROMSHORT(1), 0);
            state.filling = false;
            return 0;
        }
        UseOutputs(choice);
        // Filled again because applying can change what is in use, and with it the "not present"
        // marks.
        Fill(hwnd);
        return 0;
    }
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case IDC_OUTPUTS_REFRESH:
            Fill(hwnd);
            return 0;
        case IDC_OUTPUTS_HELP:
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
            return 0;
        case DID_OK:
        case DID_CANCEL:
            // Both only close: changes were applied when they were made, so Cancel has nothing to
            // take back.
            WinDismissDlg(hwnd, TRUE);
            return 0;
        }
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
