/*
 * Runs the main window. MainWndProc takes the window's messages and passes them to the modules for
 * keyboard, transport, practice, loop and lyrics; menu choices go through Command, which also
 * serves the media bus. Playback has its own thread, started by StartPlayer and joined by
 * EndPlayer, and it reports back through the UM_PLAYER_ messages and the atomics playerActive and
 * songFinished. The player has to be ended before midiFile is closed or replaced, an order
 * OpenChosenFile keeps. runMayAdvance decides whether a finished song leads on to the play list's
 * next file.
 */
#include "ui/main_window.h"

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "midi/seek.h"
#include "midi/song_map.h"
#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "platform/os/read_file.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/drop.h"
#include "platform/pm/help.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/computer_keyboard.h"
#include "ui/dialogs.h"
#include "ui/dropped_files.h"
#include "ui/export.h"
#include "ui/file_memory.h"
#include "ui/keyboard_playing.h"
#include "ui/keyboard_view.h"
#include "ui/led.h"
#include "ui/loop.h"
#include "ui/lyrics_window.h"
#include "ui/media_control.h"
#include "ui/message_box_warn.h"
#include "ui/note_lights.h"
#include "ui/note_names.h"
#include "ui/outputs_dialog.h"
#include "ui/piano_access.h"
#include "ui/play_list.h"
#include "ui/placement.h"
#include "ui/practice.h"
#include "ui/recent_files.h"
#include "ui/recording.h"
#include "ui/settings.h"
#include "ui/sound_dialog.h"
#include "ui/transport.h"

#include <cstring>

// Stays set after a run has ended by itself, until EndPlayer joins the thread; playerActive, not
// this, tells whether a song is playing.
TID playerTid = 0;

namespace {

constexpr ULONG PLAYER_STACK = 8192;
constexpr PSZ PRODUCT = "Tarnelio";
// Appended directly to openDir, which therefore has to keep its trailing slash.
constexpr PSZ PATTERN = "*.mid";
// Offered after PATTERN: MIDI files by every extension in use (Karaoke files, RMID files).
constexpr PSZ MIDI_FILE_TYPES[] = {"MIDI files (*.mid *.midi *.kar *.rmi)", nullptr};
constexpr MRESULT KEYS_HELP_PANEL = 1223;

std::string openDir;  // with its trailing "/"; empty at start
// The run started last may hand over to the play list's next file when it ends by itself;
// a Stop, an Open and the close take that away.
bool runMayAdvance = false;

void SavePlacement()
{
    WritePlacement(KEY_MAIN_WINDOW, hwndFrame);
}

// Stops a player thread that may still run (merging, or draining after the merge cleared
// playerActive) and waits for it.
void EndPlayer()
{
    // Cleared even when there is no thread to wait for, so that a UM_PLAYER_DONE still in the
    // message queue cannot move the play list on.
    runMayAdvance = false;
    if (playerTid == 0)
        return;
    StopPlayer();
    // Waiting for the newest thread is enough, because each run first waits for the one before it.
    // Zeroing the id afterwards makes a second call return at once.
    DosWaitThread(&playerTid, DCWW_WAIT);
    playerTid = 0;
}

// state is a lamp state number, either an LED_ constant or a value worked out from playerActive or
// from a UM_PLAYER_ message.
void SetPlayLamp(USHORT state)
{
    WinSendMsg(hwndPlayLamp, WM_ENABLE, MPFROMSHORT(state), 0);
}

void StartPlayer(void (*entry)(ULONG))
{
    if (playerActive.load() != 0)
        return;  // a repeated shortcut starts no second run
    // The song start resets every channel, all notes off: the keys the mouse sounds end
    // first, with their own note-offs, so no key is marked sounding that the reset cut.
    if (entry == PlayThread)
        AllKeysOff();
    PracticeRunStarting();
    // Set before the thread exists, so a second Play arriving before the thread gets going is
    // already refused above. The failure branch has to take it back.
    playerActive.store(1);
    SetPlayLamp(LED_ON);
    // The new run waits for the one before it, which may still be draining.
    const ULONG previous = playerTid;
    // The new id goes into a local first: if the thread cannot be created, playerTid still names
    // the previous one, which EndPlayer must be able to wait for.
    TID started = 0;
    if (DosCreateThread(&started, entry, previous, 0, PLAYER_STACK) != 0) {
        playerActive.store(0);
        SetPlayLamp(LED_OFF);
        MessageBoxWarn("Error", "The player could not be started");
        return;
    }
    playerTid = started;
    runMayAdvance = true;
}

void Stop()
{
    if (playerTid == 0)
        return;
    EndPlayer();
    // Only after the join, so that the ended run can add nothing behind the reset.
    QueueReset();
    SetPlayLamp(static_cast<USHORT>(playerActive.load()));
}

// Leaves midiFile null, which the rest of the program reads as "no file open". The player must
// have ended before this is called.
void CloseMidiFile()
{
    if (midiFile != nullptr)
        std::fclose(midiFile);
    midiFile = nullptr;
}

void Open()
{
    FILEDLG fileDlg{};
    fileDlg.cbSize = 328;
    fileDlg.fl = FDS_OPEN_DIALOG | FDS_CENTER;
    fileDlg.pszTitle = "Open MIDI File";
    fileDlg.papszITypeList = MIDI_FILE_TYPES;

    char stored[CCHMAXPATH];
    // The stored directory wins; without one the default hands openDir back unchanged.
    PrfQueryProfileString(hini, PROFILE_APP, KEY_OPEN_DIR, openDir.c_str(), stored, sizeof stored);
    openDir = stored;
    // The pattern is never cut: a directory too long to hold it starts the dialog in the
    // current one.
    const std::string start = openDir.size() + std::strlen(PATTERN) < sizeof fileDlg.szFullFile
                                  ? openDir + PATTERN
                                  : std::string(PATTERN);
    // The strict comparison above leaves room for the terminating zero that the + 1 copies.
    std::memcpy(fileDlg.szFullFile, start.c_str(), start.size() + 1);

    // Cancel leaves the open file and a running song as they are, since nothing has been touched
    // yet.
    if (WinFileDlg(HWND_DESKTOP, hwndFrame, &fileDlg) == NULLHANDLE || fileDlg.lReturn != DID_OK)
        return;
    OpenChosenFile(fileDlg.szFullFile);
}

// The TRUE makes the menu search its submenus for the id. The mask names MIA_DISABLED alone, so an
// item's other attributes, such as a check mark, are kept.
void EnableItem(HWND menu, USHORT id, bool enabled)
{
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(id, TRUE),
               MPFROM2SHORT(MIA_DISABLED, enabled ? 0 : MIA_DISABLED));
}

// Runs on WM_INITMENU, as a menu is about to show, so the items follow the current state and need
// no update elsewhere. With a song stopped half way, Play and Continue are enabled and Stop is
// not; once the song has finished, Continue is disabled too.
void InitMenu()
{
    const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
    const bool fileOpen = midiFile != nullptr;
    const bool idle = playerActive.load() == 0;
    EnableItem(menu, IDM_PLAY, fileOpen && idle);
    EnableItem(menu, IDM_STOP, !idle);
    EnableItem(menu, IDM_CONTINUE, fileOpen && idle && songFinished.load() == 0);
    PracticeInitMenu(menu);
    ExportInitMenu(menu, fileOpen);
    LoopInitMenu(menu);
    FillRecentMenu(menu);
    EnableItem(menu, IDM_RECORD, !Recording());
    EnableItem(menu, IDM_STOP_RECORDING, Recording());
    EnableItem(menu, IDM_NEXT, PlayListHasNext());
    EnableItem(menu, IDM_PREVIOUS, PlayListHasPrevious());
}

void Command(USHORT id)
{
    switch (id) {
    case IDM_OPEN:
        Open();
        break;
    case IDM_PLAY:
        StartPlayer(PlayThread);
        WakeNoteLights(hwndClient);
        break;
    case IDM_STOP:
        Stop();
        break;
    case IDM_CONTINUE:
        StartPlayer(ContinueThread);
        WakeNoteLights(hwndClient);
        break;
    case IDM_RECORD:
        Record();
        break;
    case IDM_STOP_RECORDING:
        StopRecording();
        break;
    case IDM_NEXT:
    case IDM_PREVIOUS:
        // Whether a run is active is read before the call, because opening another file ends that
        // run.
        PlayListGo(id == IDM_NEXT ? 1 : -1, playerActive.load() != 0);
        break;
    case IDM_VELOCITY:
        WinDlgBox(HWND_DESKTOP, hwndFrame, VelocityDlgProc, 0, IDD_VELOCITY, nullptr);
        break;
    case IDM_FILTERS:
        WinDlgBox(HWND_DESKTOP, hwndFrame, FiltersDlgProc, 0, IDD_FILTERS, nullptr);
        break;
    case IDM_SOUND:
        WinDlgBox(HWND_DESKTOP, hwndFrame, SoundDlgProc, 0, IDD_SOUND, nullptr);
        break;
    case IDM_MIDI_OUTPUTS:
        WinDlgBox(HWND_DESKTOP, hwndFrame, OutputsDlgProc, 0, IDD_MIDI_OUTPUTS, nullptr);
        break;
    case IDM_ABOUT:
        WinDlgBox(HWND_DESKTOP, hwndFrame, AboutDlgProc, 0, IDD_ABOUT, nullptr);
        break;
    case IDM_WELCOME:
        WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
        break;
    case IDM_HELP_FOR_HELP:
        WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 0, 0);
        break;
    case IDM_KEYS_HELP:
        WinSendMsg(hwndHelp, HM_KEYS_HELP, 0, 0);
        break;
    case IDM_HELP_INDEX:
        WinSendMsg(hwndHelp, HM_HELP_INDEX, 0, 0);
        break;
    case IDM_SHOW_NOTES:
        ToggleShowNotes(hwndClient);
        break;
    case IDM_FASTER:
    case IDM_SLOWER:
    case IDM_NORMAL_TEMPO:
    case IDM_TRANSPOSE_UP:
    case IDM_TRANSPOSE_DOWN:
    case IDM_NO_TRANSPOSITION:
    case IDM_FORGET_FILE_SETTINGS:
        PracticeCommand(hwndClient, id);
        // The lyrics encoding and the loop are held outside the practice module, so forgetting a
        // file's settings has to reach them separately.
        if (id == IDM_FORGET_FILE_SETTINGS) {
            SetLyricsEncodingOverride(std::string());
            LoopForgotten();
        }
        break;
    case IDM_LOOP_START:
    case IDM_LOOP_END:
    case IDM_LOOP_ON:
    case IDM_LOOP_BARS:
    case IDM_LOOP_CLEAR:
    case IDM_LOOP_MARKERS:
        LoopCommand(hwndClient, id);
        break;
    case IDM_LYRICS:
        ToggleLyricsWindow();
        break;
    case IDM_NOTE_NAMES:
        ToggleNoteNames(hwndClient);
        break;
    case IDM_EXPORT:
        ExportCommand(hwndFrame);
        break;
    case IDM_EXPORT_FOLDER:
        ExportFolderCommand(hwndFrame);
        break;
    default:
        // The recent files take a range of ids, one for each entry, and so are matched here
        // instead of by a case. Other unknown ids are ignored.
        if (id >= IDM_RECENT_FIRST && id <= IDM_RECENT_LAST)
            OpenRecentFile(id);
        break;
    }
    // Reached after every command, so the media bus hears of a change whether it came from the
    // menu, a shortcut or the bus itself.
    MediaControlUpdate();
}

void ShowFileTempo(HWND hwnd)
{
    // The tempo in force where the song is, once a Play has mapped it (a SMPTE file has none).
    const std::shared_ptr<const midi::song_map> map = SongMap();
    // tempo_us is microseconds per quarter note: 500000 gives 60e6 / 500000 = 120 beats a minute.
    // With no map, or with a SMPTE file, 0 is passed.
    ShowPracticeTempo(hwnd, map && !map->smpte ? 60e6 / midi::tempo_at(*map, PositionTick()).tempo_us : 0);
}

void PlayerProgress(HWND hwnd, ULONG msg)
{
    // The lamp state is the message's distance from UM_PLAYER_DONE, which itself gives 0. The ids
    // of the three player messages must therefore keep the order of the lamp's states.
    SetPlayLamp(static_cast<USHORT>(msg - UM_PLAYER_DONE));
    LyricsPlayerProgress(msg);
    // Coordinates start at the bottom left, so this is a strip one pixel wide at the top of the
    // window: with clientHeight 300 and charHeight 16 it runs from y 284 up to 300. Invalidating
    // it brings a WM_PAINT.
    const RECTL strip{1, clientHeight - charHeight, 2, clientHeight};
    WinInvalidateRect(hwnd, &strip, TRUE);
    ShowFileTempo(hwnd);
    TransportProgress(hwnd, msg);
    MediaControlUpdate();
}

MRESULT Close(HWND hwnd, MPARAM mp1, MPARAM mp2)
{
    // First, so that the file is complete with what played up to the close.
    StopRecording();
    // The player is joined before the keys, images and windows below are given up, so no run is
    // left that could still report to them.
    EndPlayer();
    AllKeysOff();
    ReleaseKeyImages();
    DestroyLyricsWindow();
    EndExport();
    // The default handling of WM_CLOSE posts WM_QUIT, which ends the message loop in main.
    return WinDefWindowProc(hwnd, WM_CLOSE, mp1, mp2);
}

}  // namespace

void OpenChosenFile(const std::string& path)
{
    PlayListOpening(path);
    // The thread may still be reading midiFile, so it has to be gone before the file is closed.
    EndPlayer();
    CloseMidiFile();
    // Clears the old song's lyrics now, so that they do not stay on show if the new file is
    // refused below.
    LoadLyrics(nullptr);
    TransportFileOpened();

    std::string reason;
    midiFile = os::open_regular_file(path, reason);
    if (midiFile == nullptr) {
        const std::string text = "Cannot open " + path + ": " + reason;
        MessageBoxWarn("Error", text.c_str());
        return;
    }
    // What follows runs only for a file that passed this check, so a refused one changes neither
    // the title, the stored directory nor the remembered files.
    if (!CheckMidiFile(midiFile)) {
        CloseMidiFile();
        return;
    }
    LoadLyrics(midiFile);

    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The slash is kept: "/music/a.mid" gives the directory "/music/" and the name "a.mid". A path
    // without a slash gives an empty directory.
    openDir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    PrfWriteProfileString(hini, PROFILE_APP, KEY_OPEN_DIR, openDir.c_str());
    const std::string title = std::string(PRODUCT) + " - " + name;
    WinSetWindowText(hwndFrame, title.c_str());
    PracticeFileOpened(hwndClient, path);
    LoopFileOpened();
    // Reads back what RememberLyricsEncoding stored under the same hash.
    SetLyricsEncodingOverride(FileMemoryGet(OpenFileHash(), MEMORY_ENCODING));
    RememberOpenedFile(path);
    ExportFileOpened(path);
}

void OpenOtherFile(const std::string& path)
{
    std::string reason;
    FILE* file = os::open_regular_file(path, reason);
    if (file == nullptr) {
        const std::string text = "Cannot open " + path + ": " + reason;
        MessageBoxWarn("Error", text.c_str());
        return;
    }
    // A Standard MIDI File, or a RIFF file of the RMID form (a WAV file is RIFF too).
    char start[12] = {};
    const size_t got = std::fread(start, 1, sizeof start, file);
    const bool smf = got >= 4 && std::memcmp(start, "MThd", 4) == 0;
    // The form type sits behind "RIFF" and a four-byte size, so all 12 bytes are needed; a 10-byte
    // file starting with "RIFF" is refused. Four bytes are enough for "MThd".
    const bool rmid = got == 12 && std::memcmp(start, "RIFF", 4) == 0 && std::memcmp(start + 8, "RMID", 4) == 0;
    std::fclose(file);
    if (!smf && !rmid) {
        MessageBoxWarn("Error", "Bad File format - missing or invalid header");
        return;
    }
    // The file is opened a second time there; the handle used for the check is already closed.
    OpenChosenFile(path);
}

void RememberLyricsEncoding(const std::string& encoding)
{
    FileMemorySet(OpenFileHash(), MEMORY_ENCODING, encoding);
}

MRESULT MainWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    // Returning 0 lets the creation go on; a nonzero result would cancel the window.
    case WM_CREATE:
        CreateKeyboardControls(hwnd);
        StartNoteLights(hwnd);
        LoadKeyOctave();
        SetLyricsEncodingHook(RememberLyricsEncoding);
        StartNoteNames(hwnd);
        return 0;
    case WM_SIZE:
        LayoutKeyboardView(hwnd);
        SavePlacement();
        return 0;
    case WM_MOVE:
        SavePlacement();
        return 0;
    case WM_PAINT:
        return PaintKeyboardView(hwnd);
    case WM_MOUSEMOVE:
    case WM_BUTTON1DOWN:
    case WM_BUTTON1UP:
    case WM_BUTTON1DBLCLK:
    case WM_BUTTON2DOWN:
    case WM_BUTTON2UP:
    case WM_BUTTON2DBLCLK: {
        const MRESULT result = KeyboardMouse(hwnd, msg, mp1, mp2);
        NoteLightsMouse(hwnd, msg, mp1);
        return result;
    }
    case WM_QUERYACCESSIBLE:
        return PianoAccessible(hwnd, mp1, mp2);
    case WM_QUERYACCESSIBLEPART:
        return PianoAccessiblePart(mp1);
    case WM_CONTROL:
        // The transport's controls are asked first; only a notification it does not claim goes on
        // to the keyboard's.
        if (TransportControl(hwnd, mp1))
            return 0;
        return KeyboardControl(hwnd, mp1, mp2);
    case WM_CHAR:
        // The first handler to return true takes the key and the later ones never see it, so the
        // order sets the priority: shortcuts come before playing notes from the computer keyboard.
        if (PracticeChar(hwnd, mp1, mp2) || TransportChar(hwnd, mp1, mp2) || LoopChar(hwnd, mp1, mp2) ||
            PianoFocusChar(hwnd, mp1, mp2) || ComputerKeyboardChar(hwnd, mp1, mp2)) {
            MediaControlUpdate();
            return MRFROMLONG(TRUE);
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_SETFOCUS:
        ComputerKeyboardFocus(mp2);
        PianoFocusChanged(hwnd, SHORT1FROMMP(mp2) != 0);
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_COMMAND:
        Command(SHORT1FROMMP(mp1));
        return 0;
    case WM_INITMENU:
        InitMenu();
        return 0;
    case WM_DROPFILES:
        OpenDroppedFiles(mp1, mp2);
        MediaControlUpdate();
        return 0;
    case HM_QUERY_KEYS_HELP:
        return KEYS_HELP_PANEL;
    case UM_PLAYER_DONE:
    case UM_PLAYER_PLAYING:
    case UM_PLAYER_LOADING:
        PlayerProgress(hwnd, msg);
        // Each condition shuts out a case: runMayAdvance a song ended by Stop or Open,
        // playerActive a late message from an earlier run while a new one is on, and songFinished
        // a run that ended before the song did.
        if (msg == UM_PLAYER_DONE && runMayAdvance && playerActive.load() == 0 && songFinished.load() != 0) {
            // Cleared before the call, because a run started from within it sets the flag again
            // through StartPlayer.
            runMayAdvance = false;
            PlayListSongEnded();
        }
        return 0;
    case UM_TRACK_LIMIT:
        MessageBoxWarn("Sorry - Program Limitation", "Too many tracks - only 16 will play");
        return 0;
    case UM_SINGLE_TRACK:
        MessageBoxWarn("Warning", "Invalid number of tracks for this file format.  Only first track will play");
        return 0;
    case UM_BAD_TRACK:
        MessageBoxWarn("Error", "Invalid track header");
        return 0;
    case UM_SHOW_WARNING:
        ShowPostedWarning();
        return 0;
    case WM_TIMER:
        if (LONGFROMMP(mp1) == TID_NOTE_LIGHTS) {
            NoteLightsTimer(hwnd);
            // The tempo can change within a song, so it is refreshed on this timer as well as on
            // the player's messages.
            ShowFileTempo(hwnd);
        } else if (LONGFROMMP(mp1) == TID_POSITION) {
            TransportTimer();
        }
        return 0;
    case WM_CLOSE:
        return Close(hwnd, mp1, mp2);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}
