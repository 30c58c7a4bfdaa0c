#include "ui/recording.h"

#include "mpu/message_box.h"
#include "mpu/mpu.h"
#include "mpu/output_queue.h"
#include "platform/pm/dialogs.h"
#include "ui/app.h"
#include "ui/keyboard_view.h"
#include "ui/led.h"
#include "ui/settings.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr PSZ RECORD_TITLE = "Record to MIDI File";
constexpr PSZ RECORD_NAME = "recording.mid";
constexpr PSZ RECORD_FILE_TYPES[] = {"MIDI files (*.mid)", nullptr};
// The device's reasons name the path: room for a long one.
constexpr ULONG REASON_SIZE = CCHMAXPATH + 200;

std::string recordPath;

// The folder of the last recording, with its "/", when it still is a folder; else the home
// folder; else none, which the dialog takes as the current one.
std::string RecordFolder()
{
    char stored[CCHMAXPATH] = "";
    PrfQueryProfileString(hini, PROFILE_APP, KEY_RECORD_DIR, "", stored, sizeof stored);
    std::error_code error;
    if (stored[0] == '/' && std::filesystem::is_directory(stored, error)) {
        std::string folder = stored;
        if (folder.back() != '/')
            folder += '/';
        return folder;
    }
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/" : std::string();
}

void SetRecordLamp(USHORT state)
{
    WinSendMsg(hwndRecordLamp, WM_ENABLE, MPFROMSHORT(state), 0);
}

void ShowRefusal(ULONG code, const char* reason)
{
    MessageBoxWarn("Error", reason[0] != '\0' ? reason : MpuErrorText(static_cast<USHORT>(code)));
}

bool AskToReplace(const std::string& path)
{
    const std::string question = path + " exists already.\nDo you want to replace it?";
    return WinMessageBox(HWND_DESKTOP, hwndFrame, question.c_str(), RECORD_TITLE, 0,
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == MBID_YES;
}

}  // namespace

void Record()
{
    if (Recording())
        return;
    FILEDLG fileDlg{};
    fileDlg.cbSize = sizeof fileDlg;
    fileDlg.fl = FDS_SAVEAS_DIALOG | FDS_CENTER;
    fileDlg.pszTitle = RECORD_TITLE;
    fileDlg.papszITypeList = RECORD_FILE_TYPES;
    const std::string start = RecordFolder() + RECORD_NAME;
    // A folder too long to hold the name starts the dialog in the current one.
    const std::string offered = start.size() < sizeof fileDlg.szFullFile ? start : std::string(RECORD_NAME);
    std::memcpy(fileDlg.szFullFile, offered.c_str(), offered.size() + 1);

    char reason[REASON_SIZE];
    for (;;) {
        if (WinFileDlg(HWND_DESKTOP, hwndFrame, &fileDlg) == NULLHANDLE || fileDlg.lReturn != DID_OK)
            return;
        const std::string path = fileDlg.szFullFile;
        reason[0] = '\0';
        // The device refuses an existing file: whether it was there when the dialog closed or
        // came since, the user is asked, and No goes back to the dialog at that name.
        ULONG code = OutputStartRecording(path.c_str(), false, reason, sizeof reason);
        if (code == MPUERR_FILE_EXISTS) {
            if (!AskToReplace(path))
                continue;
            reason[0] = '\0';
            code = OutputStartRecording(path.c_str(), true, reason, sizeof reason);
        }
        if (code != 0) {
            ShowRefusal(code, reason);
            return;
        }
        recordPath = path;
        break;
    }
    SetRecordLamp(LED_ON);
    const size_t slash = recordPath.rfind('/');
    if (slash != std::string::npos)
        PrfWriteProfileString(hini, PROFILE_APP, KEY_RECORD_DIR, recordPath.substr(0, slash + 1).c_str());
}

void StopRecording()
{
    if (!Recording())
        return;
    char reason[REASON_SIZE] = "";
    const ULONG code = OutputStopRecording(reason, sizeof reason);
    // The recording has ended whatever the answer: the device keeps none that failed.
    recordPath.clear();
    SetRecordLamp(LED_OFF);
    if (code != 0 && code != MPUERR_NOT_RECORDING)
        ShowRefusal(code, reason);
}

bool Recording()
{
    return !recordPath.empty();
}
