/*
 * Shows the sound in use in a dialog's controls and applies each change as it is made. Fill loads
 * the controls from the synth or the profile; a user's change arrives as WM_CONTROL, Chosen reads
 * all the controls into one SoundChoice, and Apply hands that to UseSound, refilling the dialog
 * after a refusal. The spin buttons deal in indexes only, so the name arrays and state.fonts must
 * keep the order in which the items were set. The state is shared by all these functions and
 * serves one open dialog at a time.
 */
#include "ui/sound_dialog.h"

#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/help.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/sound_settings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Entry for entry the display names of AUDIO_OUTPUTS below: a new output goes into both at the
// same place, and the upper bound 2 in Chosen moves with them.
constexpr PSZ AUDIO_NAMES[] = {"PulseAudio", "ALSA", "JACK"};
constexpr const char* AUDIO_OUTPUTS[] = {"pulseaudio", "alsa", "jack"};
// In the order of SongResetKind's values, since the index is cast to and from that type.
constexpr PSZ RESET_NAMES[] = {"Controllers", "General MIDI", "Roland GS", "Yamaha XG"};
// The slider's steps: 0 to 2 in twentieths.
constexpr int GAIN_STEPS = 40;
// Forty steps of 50 thousandths reach 2000, a gain of 2.0.
constexpr int GAIN_MILLI_PER_STEP = 50;
constexpr PSZ SOUNDFONT_TYPES[] = {"SoundFonts (*.sf2 *.sf3)", nullptr};

struct DialogState {
    std::vector<std::string> fonts;  // the SoundFont spin button's, by index
    bool synth = false;              // a synth plays: its controls are enabled
    bool filling = false;            // the dialog sets its controls: no change to apply
};

DialogState state;

// The same text matches first, then the same file under another name, such as a symbolic link. A
// path that does not exist makes equivalent report an error and return false, so it simply does
// not match.
int IndexOf(const std::vector<std::string>& list, const std::string& wanted)
{
    std::error_code error;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == wanted || std::filesystem::equivalent(list[i], wanted, error))
            return static_cast<int>(i);
    }
    return -1;
}

void SetSpinItems(HWND hwnd, ULONG id, const std::vector<PSZ>& items, int index)
{
    WinSendDlgItemMsg(hwnd, id, SPBM_SETARRAY, MPFROMP(items.data()), MPFROMLONG(items.size()));
    // An index of -1, for a choice that is not in the list, shows the first item.
    WinSendDlgItemMsg(hwnd, id, SPBM_SETCURRENTVALUE, MPFROMLONG(std::max(index, 0)), 0);
}

LONG SpinValue(HWND hwnd, ULONG id)
{
    // Stays 0, the first item, if the query stores nothing.
    LONG value = 0;
    WinSendDlgItemMsg(hwnd, id, SPBM_QUERYVALUE, MPFROMP(&value), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID));
    return value;
}

void ShowGain(HWND hwnd, int gainMilli)
{
    char text[16];
    // Thousandths to two decimals: 1250 reads "1.25".
    std::snprintf(text, sizeof text, "%.2f", gainMilli / 1000.0);
    WinSetWindowText(WinWindowFromID(hwnd, IDC_SOUND_GAIN_VALUE), text);
}

std::string Note(bool synth)
{
    // The absent synth comes before the environment, as the variables matter little when no synth
    // plays.
    if (!synth)
        return "No synthesizer plays: MIDI OUT goes to other outputs (MIDI Outputs...). Only the reset at "
               "Play applies.";
    if (const char* variable = SoundEnvironment())
        return std::string(variable) + " is set and decides the sound at every start: changes "
               "here last until Tarnelio ends.";
    return "Changes apply at once and are kept for later sessions.";
}

// Shows what the synth plays with now, or the profile's choice where no synth plays.
void Fill(HWND hwnd)
{
    // Setting a control can send WM_CONTROL back to SoundDlgProc, which would then read
    // half-filled controls and apply them. The flag holds that off and must be cleared on every
    // way out of this function.
    state.filling = true;
    SoundChoice shown = LoadSoundChoice();
    // ReadSound overwrites the profile's choice only when it succeeds, so without a synth the
    // stored values remain in shown.
    state.synth = ReadSound(shown);
    state.fonts = InstalledSoundFonts();
    // The font in use may lie outside the installed folders; it joins the list so that it can be
    // shown and chosen again.
    if (state.synth && IndexOf(state.fonts, shown.soundFont) < 0)
        state.fonts.push_back(shown.soundFont);
    std::vector<std::string> names;
    for (const std::string& font : state.fonts)
        names.push_back(std::filesystem::path(font).filename().string());
    // This text has no counterpart in state.fonts, so Chosen finds no font at its index and leaves
    // the path empty.
    if (names.empty())
        names.push_back("(none installed)");
    // These point into the strings of names, so names must be complete before this loop: a later
    // push_back could move them.
    std::vector<PSZ> items;
    for (const std::string& name : names)
        items.push_back(name.c_str());
    SetSpinItems(hwnd, IDC_SOUND_FONT, items, IndexOf(state.fonts, shown.soundFont));

    // The slider ends at 2.0 though the gain may be higher: 3000 / 50 = 60 is held at step 40,
    // while the text beside it shows 3.00.
    const int step = std::min(shown.gainMilli / GAIN_MILLI_PER_STEP, GAIN_STEPS);
    WinSendDlgItemMsg(hwnd, IDC_SOUND_GAIN, SLM_SETSLIDERINFO,
                      MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), MPFROMSHORT(step));
    ShowGain(hwnd, shown.gainMilli);
    WinSendDlgItemMsg(hwnd, IDC_SOUND_REVERB, BM_SETCHECK, MPFROMSHORT(shown.reverb ? 1 : 0), 0);
    WinSendDlgItemMsg(hwnd, IDC_SOUND_CHORUS, BM_SETCHECK, MPFROMSHORT(shown.chorus ? 1 : 0), 0);
    // An empty audio name matches nothing and shows the first output.
    const auto audio = std::find(std::begin(AUDIO_OUTPUTS), std::end(AUDIO_OUTPUTS), shown.audio);
    SetSpinItems(hwnd, IDC_SOUND_AUDIO, {std::begin(AUDIO_NAMES), std::end(AUDIO_NAMES)},
                 audio == std::end(AUDIO_OUTPUTS) ? 0 : static_cast<int>(audio - std::begin(AUDIO_OUTPUTS)));
    SetSpinItems(hwnd, IDC_SOUND_RESET, {std::begin(RESET_NAMES), std::end(RESET_NAMES)},
                 static_cast<int>(GetSongResetKind()));
    // The reset button is left out because the reset at Play applies without a synth too.
    for (ULONG id : {IDC_SOUND_FONT, IDC_SOUND_BROWSE, IDC_SOUND_GAIN, IDC_SOUND_REVERB,
                     IDC_SOUND_CHORUS, IDC_SOUND_AUDIO})
        WinEnableWindow(WinWindowFromID(hwnd, id), state.synth && !state.fonts.empty());
    WinSetWindowText(WinWindowFromID(hwnd, IDC_SOUND_NOTE), Note(state.synth).c_str());
    state.filling = false;
}

// The choice the controls show, with the SoundFont given or the one chosen in the list.
SoundChoice Chosen(HWND hwnd, const std::string& otherFont = "")
{
    SoundChoice choice;
    const LONG font = SpinValue(hwnd, IDC_SOUND_FONT);
    if (!otherFont.empty())
        choice.soundFont = otherFont;
    else if (font >= 0 && static_cast<size_t>(font) < state.fonts.size())
        choice.soundFont = state.fonts[font];
    const auto step = static_cast<int>(
        WinSendDlgItemMsg(hwnd, IDC_SOUND_GAIN, SLM_QUERYSLIDERINFO,
                          MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), 0));
    // Step 17 gives 850, a gain of 0.85.
    choice.gainMilli = step * GAIN_MILLI_PER_STEP;
    choice.reverb = WinSendDlgItemMsg(hwnd, IDC_SOUND_REVERB, BM_QUERYCHECK, 0, 0) != 0;
    choice.chorus = WinSendDlgItemMsg(hwnd, IDC_SOUND_CHORUS, BM_QUERYCHECK, 0, 0) != 0;
    // The clamp keeps the index inside the array whatever the button answers.
    choice.audio = AUDIO_OUTPUTS[std::clamp<LONG>(SpinValue(hwnd, IDC_SOUND_AUDIO), 0, 2)];
    choice.reset = static_cast<SongResetKind>(std::clamp<LONG>(SpinValue(hwnd, IDC_SOUND_RESET), 0, 3));
    return choice;
}

// A refused change puts the controls back to what plays.
void Apply(HWND hwnd, const SoundChoice& choice)
{
    // UseSound has already shown the reason in a box when it returns false.
    if (!UseSound(choice) && state.synth)
        Fill(hwnd);
}

void ChooseOtherFont(HWND hwnd)
{
    FILEDLG fileDlg{};
    fileDlg.cbSize = sizeof fileDlg;
    fileDlg.fl = FDS_OPEN_DIALOG | FDS_CENTER;
    fileDlg.pszTitle = "Choose a SoundFont";
    fileDlg.papszITypeList = SOUNDFONT_TYPES;
    // The pattern sets both the folder the dialog starts in and the files it lists.
    std::snprintf(fileDlg.szFullFile, sizeof fileDlg.szFullFile, "/usr/share/sounds/sf2/*.sf2");
    if (WinFileDlg(HWND_DESKTOP, hwnd, &fileDlg) == NULLHANDLE || fileDlg.lReturn != DID_OK)
        return;
    Apply(hwnd, Chosen(hwnd, fileDlg.szFullFile));
    // Fills again after a success too, so that the new font enters the list and becomes the
    // selected item.
    Fill(hwnd);
}

}  // namespace

MRESULT SoundDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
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
        // Controls send other notifications as well; only those that mean a new value go on to
        // Apply.
        const bool changed = ((id == IDC_SOUND_FONT || id == IDC_SOUND_AUDIO || id == IDC_SOUND_RESET) &&
                              code == SPBN_CHANGE) ||
                             ((id == IDC_SOUND_REVERB || id == IDC_SOUND_CHORUS) && code == BN_CLICKED) ||
                             (id == IDC_SOUND_GAIN && code == SLN_CHANGE);
        if (!changed)
            break;
        const SoundChoice choice = Chosen(hwnd);
        // The figure follows the arm before the synth answers; if the gain is refused, Fill puts
        // both back.
        if (id == IDC_SOUND_GAIN)
            ShowGain(hwnd, choice.gainMilli);
        Apply(hwnd, choice);
        return 0;
    }
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case IDC_SOUND_BROWSE:
            ChooseOtherFont(hwnd);
            return 0;
        case IDC_SOUND_HELP:
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
            return 0;
        // Both only close: each change was applied when it was made, so nothing is left to confirm
        // or undo.
        case DID_OK:
        case DID_CANCEL:
            WinDismissDlg(hwnd, TRUE);
            return 0;
        }
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
