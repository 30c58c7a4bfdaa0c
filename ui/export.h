#pragma once
// Export: the open file, or every MIDI file of a folder, rendered to WAV, FLAC or Ogg Vorbis
// with the sound settings in use. tarnelio-play renders each file on the virtual clock in a
// process of its own (the MPU401 device is one per process, and the live output must not
// wait for a render), while a modeless progress dialog shows how far it is and the window
// and the piano stay in use.

#include "platform/pm/pm.h"

#include <string>
#include <vector>

constexpr ULONG UM_EXPORT_PROGRESS = WM_USER + 60;  // mp1: position ms, mp2: song length ms
constexpr ULONG UM_EXPORT_DONE = WM_USER + 61;      // mp1: tarnelio-play's exit status

// The synth's options for a render, as items of a configuration string
// ("soundfont=PATH,gain=0.4,reverb=off,chorus=on"): the sound the synth plays with now, or
// with no synth playing the Sound dialog's choice.
std::string ExportSynthOptions();

// The file the window has open, for Export to WAV.
void ExportFileOpened(const std::string& path);

// The File menu's commands: the dialogs, then the export.
void ExportCommand(HWND owner);
void ExportFolderCommand(HWND owner);
// Export is there for an open file while no export runs.
void ExportInitMenu(HWND menu, bool fileOpen);

// One file to render and where to.
struct ExportJob {
    std::string source;
    std::string target;
};

struct ExportOutcome {
    std::string source;
    std::string target;
    bool done = false;   // the file at target is the render
    std::string text;    // "peak level -3.2 dBFS" or why it failed
};

struct ExportStatus {
    bool running = false;
    bool cancelled = false;     // the last export was cancelled
    int renderer_pid = -1;      // the render running now, -1 for none
    bool rendering = false;     // its song has begun: its output file is open
    int percent = 0;            // of the whole export
    std::vector<ExportOutcome> outcomes;  // of the last export, in the jobs' order
    std::string result;         // what the dialog says at the end
};

// The MIDI files of folder (.mid .midi .kar .rmi in any case, not in its subfolders), by name.
std::vector<std::string> MidiFilesIn(const std::string& folder);
// The audio file for source in folder (empty: beside it) with extension (".wav").
std::string ExportTarget(const std::string& source, const std::string& folder, const std::string& extension);

// Starts rendering jobs in order with the progress dialog over owner; false when an export
// runs already or tarnelio-play cannot be started. Files at the targets are replaced.
bool StartExport(HWND owner, const std::vector<ExportJob>& jobs);
// Ends the render (its partial file goes); the dialog then says so.
void CancelExport();
ExportStatus QueryExportStatus();
// At the window's close: any render ends, the dialog goes.
void EndExport();
// The renderer; by default tarnelio-play beside the program.
void SetExportRenderer(const std::string& path);
