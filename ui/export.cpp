/*
 * Renders MIDI files to audio by running the tarnelio-play program once per job, one job after
 * another, with the progress shown in a dialog. The menu commands gather the jobs and hand them to
 * StartExport; StartJob launches a renderer, whose progress and end come back as posted messages,
 * and FinishJob settles the file, then starts the next job or ends the run. The export's state
 * sits in run, which has no lock and belongs to the window thread; the reader thread shares only
 * the heard strings, under heardMutex. A job renders to a temporary file, which takes the target's
 * name once the render has succeeded.
 */
#include "ui/export.h"

#include "platform/os/child_process.h"
#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/menus.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/settings.h"
#include "ui/sound_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr PSZ EXPORT_TITLE = "Export to WAV";
constexpr PSZ FOLDER_TITLE = "Export Folder";
constexpr PSZ AUDIO_FILE_TYPES[] = {"WAV files (*.wav)", "FLAC files (*.flac)", "Ogg Vorbis files (*.ogg)",
                                    nullptr};
constexpr const char* AUDIO_EXTENSIONS[] = {".wav", ".flac", ".ogg"};
// Entries must be lower case, as HasExtension lowers the path's extension before it compares.
constexpr const char* MIDI_EXTENSIONS[] = {".mid", ".midi", ".kar", ".rmi"};
constexpr const char* RENDERER_PREFIX = "tarnelio-play: ";
constexpr const char* PEAK_PREFIX = "peak level";
constexpr USHORT BAR_PERCENT_MAX = 100;
// The files saved that the result lists one by one; beyond, it names the loudest.
constexpr size_t SAVED_LISTED = 3;

// The source of the single-file export, as ExportFileOpened last set it; while it is empty,
// ExportCommand does nothing.
std::string openFile;
// Replaces the path of the renderer; empty means tarnelio-play in the program's folder.
std::string renderer;

// What the renderer's reader thread has heard of the file rendering now.
std::mutex heardMutex;
std::string heardPeak;     // "peak level -3.2 dBFS"
std::string heardFailure;  // its last other line: why it failed, when it did

// One export, from StartExport to its result. It is kept after the end, so the outcomes can still
// be queried, and a fresh value replaces it at the next start.
struct export_run {
    std::vector<ExportJob> jobs;
    // The index of the job at work. After a run that went through to its end it equals jobs.size()
    // and is no index any more.
    size_t current = 0;
    std::unique_ptr<os::child_process> child;
    std::string temp;  // where the current job renders before it takes its name
    // One entry per job that has ended, in job order; a cancel can leave it shorter than jobs.
    std::vector<ExportOutcome> outcomes;
    HWND dialog = NULLHANDLE;
    bool running = false;
    bool rendering = false;  // the current job's first progress has come
    // Set while running stays true: FinishJob acts on it once the renderer has ended.
    bool cancelled = false;
    int percent = 0;
    std::string result;
};

export_run run;

std::string Lower(std::string text)
{
    // The cast matters: tolower is undefined for the negative values that a plain char can have
    // for bytes above 127.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string NameOf(const std::string& path)
{
    return fs::path(path).filename().string();
}

bool HasExtension(const std::string& path, const char* const* first, const char* const* last)
{
    const std::string extension = Lower(fs::path(path).extension().string());
    return std::find(first, last, extension) != last;
}

// Beside the target and hidden, with the target's extension (which chooses the format):
// the target only ever holds a whole render.
std::string TempPathFor(const std::string& target)
{
    // For /music/song.wav this gives /music/.song.partial.wav.
    const fs::path path(target);
    const std::string name = "." + path.stem().string() + ".partial" + path.extension().string();
    return (path.parent_path() / name).string();
}

void RemoveFile(const std::string& path)
{
    // A file that is not there is no error: callers remove the temporary file without knowing
    // whether the renderer ever made it.
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool Exists(const std::string& path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

std::string RendererPath()
{
    return renderer.empty() ? os::program_folder() + "tarnelio-play" : renderer;
}

void SetBar(int percent)
{
    run.percent = std::clamp(percent, 0, int(BAR_PERCENT_MAX));
    WinSendDlgItemMsg(run.dialog, IDC_EXPORT_BAR, SLM_SETSLIDERINFO,
                      MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), MPFROMSHORT(run.percent));
}

std::string SongTime(ULONG ms)
{
    // 125000 ms gives 2:05; minutes are not split into hours, so 3600000 ms gives 60:00.
    char text[32];
    std::snprintf(text, sizeof text, "%lu:%02lu", static_cast<unsigned long>(ms / 60000),
                  static_cast<unsigned long>(ms / 1000 % 60));
    return text;
}

// On the reader thread: progress lines become messages, the rest is kept for the end.
void HearRendererLine(HWND dialog, const std::string& source, const std::string& line)
{
    unsigned long long position_ms = 0, total_ms = 0;
    // Both numbers must be there for a progress line; "progress 30000 120000" is posted as 30 of
    // 120 seconds. Anything else is treated as text.
    if (std::sscanf(line.c_str(), "progress %llu %llu", &position_ms, &total_ms) == 2) {
        WinPostMsg(dialog, UM_EXPORT_PROGRESS, MPFROMLONG(static_cast<ULONG>(position_ms)),
                   MPFROMLONG(static_cast<ULONG>(total_ms)));
        return;
    }
    std::string text = line;
    if (text.rfind(RENDERER_PREFIX, 0) == 0)
        text.erase(0, std::strlen(RENDERER_PREFIX));
    // The dialog names the file itself, so "tarnelio-play: a.mid: cannot open" is kept as "cannot
    // open" when the source is a.mid.
    if (text.rfind(source + ": ", 0) == 0)
        text.erase(0, source.size() + 2);
    std::lock_guard lock(heardMutex);
    // Cuts the peak line at its first comma; without a comma, find gives npos and the whole line
    // stays.
    if (text.rfind(PEAK_PREFIX, 0) == 0)
        heardPeak = text.substr(0, text.find(','));
    else if (!text.empty())
        heardFailure = text;
}

// Declared ahead because StartJob and FinishJob call each other.
void FinishJob(int status, const std::string& startFailure);

void StartJob()
{
    const ExportJob& job = run.jobs[run.current];
    run.temp = TempPathFor(job.target);
    // A temporary file left behind by an earlier render must not pass for this one's.
    RemoveFile(run.temp);
    {
        // Cleared before the renderer starts, or the last job's peak or failure could be reported
        // for this one.
        std::lock_guard lock(heardMutex);
        heardPeak.clear();
        heardFailure.clear();
    }
    const std::string label = "Rendering " + NameOf(job.source) + " (" + std::to_string(run.current + 1) +
                              " of " + std::to_string(run.jobs.size()) + ")";
    WinSetWindowText(WinWindowFromID(run.dialog, IDC_EXPORT_FILE), label.c_str());
    // The bar covers the whole run: with 4 jobs, the second (current 1) starts at 25.
    SetBar(int(run.current * BAR_PERCENT_MAX / run.jobs.size()));
    run.rendering = false;

    const std::string options = ExportSynthOptions();
    // A null sink beside the render, so -o can carry the options (and no sink of the
    // environment's plays too).
    const std::vector<std::string> argv = {RendererPath(), "--progress-lines", "-o",
                                           options.empty() ? "null" : "null," + options,
                                           "-r", run.temp, "--", job.source};
    run.child = std::make_unique<os::child_process>();
    // The callbacks capture copies of the handle and the source, as they must not reach into run
    // from another thread. They only post messages or fill the heard strings.
    const HWND dialog = run.dialog;
    const std::string source = job.source;
    std::string error;
    // With no process started, no done message is awaited, so the job is finished right here.
    // FinishJob may then call StartJob again, which nests one level deeper for each start that
    // fails in a row.
    if (!run.child->start(
            argv, [dialog, source](const std::string& line) { HearRendererLine(dialog, source, line); },
            [dialog](int status) { WinPostMsg(dialog, UM_EXPORT_DONE, MPFROMLONG(static_cast<ULONG>(status)), 0); },
            error))
        FinishJob(-1, error);
}

std::string PeakText(double dbfs)
{
    char text[48];
    std::snprintf(text, sizeof text, "peak level %.1f dBFS", dbfs);
    return text;
}

// Builds the closing text from the outcomes. A single job gets one sentence; several get a count,
// then the failures, then the saved files or just the loudest. With 5 jobs and a cancel during the
// third after two successes, it begins "Export cancelled after 2 of 5 files exported."
std::string ResultText()
{
    const size_t done = std::count_if(run.outcomes.begin(), run.outcomes.end(),
                                      [](const ExportOutcome& o) { return o.done; });
    if (run.jobs.size() == 1 && !run.outcomes.empty()) {
        const ExportOutcome& o = run.outcomes.front();
        if (run.cancelled)
            return "Export cancelled: " + NameOf(o.target) + " was not written.";
        return o.done ? "Exported " + NameOf(o.target) + ": " + o.text + "."
                      : NameOf(o.source) + " was not exported: " + o.text;
    }
    std::string text = run.cancelled ? "Export cancelled after " : "";
    text += std::to_string(done) + " of " + std::to_string(run.jobs.size()) + " files exported.";
    // The failures first: they are what the user must see.
    for (const ExportOutcome& o : run.outcomes)
        if (!o.done && o.text != "cancelled")
            text += "\n" + NameOf(o.source) + " failed: " + o.text;
    if (done <= SAVED_LISTED) {
        for (const ExportOutcome& o : run.outcomes)
            if (o.done)
                text += "\n" + NameOf(o.source) + ": " + o.text;
        return text;
    }
    // Too many to list in the dialog: the loudest of them says what matters.
    double loudest_dbfs = -1e9;
    // Reads the level back out of the outcome's text, so the wording "peak level" here must match
    // what HearRendererLine keeps. An outcome that says only "rendered" does not match and is
    // passed over. Of -3.2 and -0.5 dBFS the second wins; on a tie the earlier file stays.
    std::string loudest;
    for (const ExportOutcome& o : run.outcomes) {
        double dbfs = 0;
        if (o.done && std::sscanf(o.text.c_str(), "peak level %lf", &dbfs) == 1 && dbfs > loudest_dbfs) {
            loudest_dbfs = dbfs;
            loudest = NameOf(o.source);
        }
    }
    if (!loudest.empty())
        text += "\nThe loudest is " + loudest + ", " + PeakText(loudest_dbfs) + ".";
    return text;
}

void FinishRun()
{
    // From here on the dialog's DID_CANCEL button closes it rather than cancels, hence its new
    // label below. After a cancel the bar stays where it stood.
    run.running = false;
    if (!run.cancelled)
        SetBar(BAR_PERCENT_MAX);
    run.result = ResultText();
    WinSetWindowText(WinWindowFromID(run.dialog, IDC_EXPORT_FILE), run.cancelled ? "Cancelled" : "Finished");
    WinSetWindowText(WinWindowFromID(run.dialog, IDC_EXPORT_RESULT), run.result.c_str());
    WinSetWindowText(WinWindowFromID(run.dialog, DID_CANCEL), "Close");
}

// The current job has ended with the renderer's status (-1: it did not start).
void FinishJob(int status, const std::string& startFailure)
{
    // The renderer is finished with before its file is renamed or removed, and StartJob puts a new
    // child in its place.
    run.child.reset();
    const ExportJob& job = run.jobs[run.current];
    ExportOutcome outcome{job.source, job.target, false, {}};
    std::string peak, failure;
    {
        // Copied out under the lock, so the file work below does not hold up the reader thread.
        std::lock_guard lock(heardMutex);
        peak = heardPeak;
        failure = heardFailure;
    }
    // Checked before the status: a render that completed just as the user cancelled is thrown away
    // too. The jobs after this one get no outcome.
    if (run.cancelled) {
        RemoveFile(run.temp);
        outcome.text = "cancelled";
        run.outcomes.push_back(outcome);
        FinishRun();
        return;
    }
    if (status == 0) {
        std::error_code renamed;
        // The temporary file lies in the target's own folder, so this is a rename within one
        // folder and not a copy. It replaces an existing target, which callers must have asked the
        // user about beforehand.
        fs::rename(run.temp, job.target, renamed);
        outcome.done = !renamed;
        outcome.text = renamed ? "cannot write " + job.target + ": " + renamed.message()
                               : peak.empty() ? "rendered" : peak;
    } else {
        // The most telling reason comes first: why the process did not start, then the last line
        // the renderer wrote, and only then the bare status.
        outcome.text = !startFailure.empty() ? startFailure
                       : !failure.empty()    ? failure
                                             : "the render ended with status " + std::to_string(status);
    }
    // Covers a failed rename as well as a failed render, so no partial file stays beside the
    // target.
    if (!outcome.done)
        RemoveFile(run.temp);
    // A failed job does not stop the run; the next one starts all the same.
    run.outcomes.push_back(outcome);
    if (++run.current < run.jobs.size())
        StartJob();
    else
        FinishRun();
}

MRESULT ExportDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case UM_EXPORT_PROGRESS: {
        const ULONG total_ms = LONGFROMMP(mp2);
        // A total of 0 would divide by zero and counts as no progress; a position beyond the total
        // counts as 1.
        const double part = total_ms == 0 ? 0.0 : std::min(1.0, double(LONGFROMMP(mp1)) / total_ms);
        run.rendering = run.running;
        if (run.running && !run.cancelled) {
            // The second of 4 jobs, half done, gives (1 + 0.5) * 100 / 4 = 37.5, shown as 37.
            SetBar(int((run.current + part) * BAR_PERCENT_MAX / run.jobs.size()));
            const std::string text = SongTime(LONGFROMMP(mp1)) + " of " + SongTime(total_ms) + " of the song";
            WinSetWindowText(WinWindowFromID(hwnd, IDC_EXPORT_RESULT), text.c_str());
        }
        return 0;
    }
    case UM_EXPORT_DONE:
        // A done message that comes when no run is on is dropped, as there is no current job to
        // finish.
        if (run.running)
            FinishJob(static_cast<int>(LONGFROMMP(mp1)), std::string());
        return 0;
    case WM_COMMAND:
        // Other commands stop here, because WinDefDlgProc would dismiss the dialog.
        if (SHORT1FROMMP(mp1) != DID_CANCEL)
            return 0;
        // The first press only asks for the cancel; the dialog stays until the renderer has ended
        // and the result shows.
        if (run.running) {
            CancelExport();
        } else {
            // Forgotten before it is destroyed, so that StartExport and EndExport do not destroy
            // it a second time.
            run.dialog = NULLHANDLE;
            WinDestroyWindow(hwnd);
        }
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// The folder export's format: the button's id, or DID_CANCEL.
MRESULT FormatDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_INITDLG) {
        // mp2 carries the question that ExportFolderCommand passed to WinDlgBox. Button presses
        // are left to WinDefDlgProc, which ends the dialog with the button's id.
        WinSetWindowText(WinWindowFromID(hwnd, IDC_EXPORT_FORMAT_TEXT), static_cast<const char*>(PVOIDFROMMP(mp2)));
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

bool AskYesNo(HWND owner, const std::string& text, PSZ caption)
{
    // No is the default: Enter alone replaces nothing.
    return WinMessageBox(HWND_DESKTOP, owner, text.c_str(), caption, 0, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) ==
           MBID_YES;
}

void Warn(HWND owner, const std::string& text, PSZ caption)
{
    WinMessageBox(HWND_DESKTOP, owner, text.c_str(), caption, 0, MB_OK | MB_ICONEXCLAMATION);
}

std::string ProfileFolder(PSZ key, const std::string& fallback)
{
    char stored[CCHMAXPATH];
    // The fallback is returned when the profile has no such key.
    PrfQueryProfileString(hini, PROFILE_APP, key, fallback.c_str(), stored, sizeof stored);
    return stored;
}

// Runs the file dialog; the chosen path, or empty.
std::string ChoosePath(HWND owner, ULONG style, PSZ title, const std::string& start, const PSZ* types)
{
    FILEDLG fileDlg{};
    fileDlg.cbSize = sizeof fileDlg;
    fileDlg.fl = style | FDS_CENTER;
    fileDlg.pszTitle = title;
    fileDlg.papszITypeList = types;
    // A start path that does not fit the dialog's buffer with its terminating zero gives an empty
    // result, which callers take as a cancel.
    if (start.size() >= sizeof fileDlg.szFullFile)
        return {};
    std::memcpy(fileDlg.szFullFile, start.c_str(), start.size() + 1);
    if (WinFileDlg(HWND_DESKTOP, owner, &fileDlg) == NULLHANDLE || fileDlg.lReturn != DID_OK)
        return {};
    return fileDlg.szFullFile;
}

std::string WithSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

}  // namespace

std::string ExportSynthOptions()
{
    // What the synth plays with now; with no synth playing, what the Sound dialog keeps.
    SoundChoice sound;
    // The result is a comma-separated list such as
    // "soundfont=/a.sf2,gain=1.5,reverb=on,chorus=off", where the gain comes from a gainMilli of
    // 1500; without a SoundFont that item is left out.
    if (!ReadSound(sound))
        sound = LoadSoundChoice();
    char gain[32];
    std::snprintf(gain, sizeof gain, "gain=%g", sound.gainMilli / 1000.0);
    std::string items = sound.soundFont.empty() ? "" : "soundfont=" + sound.soundFont + ",";
    items += std::string(gain) + ",reverb=" + (sound.reverb ? "on" : "off") +
             ",chorus=" + (sound.chorus ? "on" : "off");
    return items;
}

void ExportFileOpened(const std::string& path)
{
    openFile = path;
}

std::vector<std::string> MidiFilesIn(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    // Looks at the folder itself and not at its subfolders. A folder that cannot be opened yields
    // an empty list.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::error_code kind;
        if (entry.is_regular_file(kind) &&
            HasExtension(entry.path().string(), std::begin(MIDI_EXTENSIONS), std::end(MIDI_EXTENSIONS)))
            files.push_back(entry.path().string());
    }
    // Directory order is arbitrary; sorting gives the jobs a fixed order.
    std::sort(files.begin(), files.end());
    return files;
}

std::string ExportTarget(const std::string& source, const std::string& folder, const std::string& extension)
{
    // /midi/a.mid with ".wav" gives /midi/a.wav when folder is empty, and /out/a.wav for the
    // folder /out.
    const fs::path path(source);
    const fs::path into = folder.empty() ? path.parent_path() : fs::path(folder);
    return (into / (path.stem().string() + extension)).string();
}

void ExportCommand(HWND owner)
{
    if (openFile.empty() || run.running)
        return;
    const fs::path source(openFile);
    const std::string folder = ProfileFolder(KEY_EXPORT_DIR, WithSlash(source.parent_path().string()));
    std::string target = ChoosePath(owner, FDS_SAVEAS_DIALOG, EXPORT_TITLE,
                                    WithSlash(folder) + source.stem().string() + ".wav", AUDIO_FILE_TYPES);
    if (target.empty())
        return;
    // The extension names the format; a name without one of ours is a WAV file.
    if (!HasExtension(target, std::begin(AUDIO_EXTENSIONS), std::end(AUDIO_EXTENSIONS)))
        target += ".wav";
    // Asked only after the extension is settled, so the question is about the file that will
    // really be written: "song.mp3" has become "song.mp3.wav" by now.
    if (Exists(target) && !AskYesNo(owner, target + " exists already.\nReplace it?", EXPORT_TITLE))
        return;
    PrfWriteProfileString(hini, PROFILE_APP, KEY_EXPORT_DIR, WithSlash(fs::path(target).parent_path().string()).c_str());
    StartExport(owner, {{openFile, target}});
}

void ExportFolderCommand(HWND owner)
{
    if (run.running)
        return;
    const std::string start = ProfileFolder(KEY_OPEN_DIR, "");
    const std::string folder = ChoosePath(owner, FDS_FOLDER_DIALOG, "Export Folder - MIDI Files", start, nullptr);
    if (folder.empty())
        return;
    const std::vector<std::string> files = MidiFilesIn(folder);
    if (files.empty()) {
        Warn(owner, "There are no MIDI files (.mid .midi .kar .rmi) in " + folder + ".", FOLDER_TITLE);
        return;
    }
    std::string question = (files.size() == 1 ? std::string("Render the MIDI file of ")
                                              : "Render the " + std::to_string(files.size()) + " MIDI files of ") +
                           NameOf(folder) + " to:";
    // The dialog reads the question through this pointer, which stays valid because WinDlgBox
    // returns only after the dialog has ended.
    const ULONG format = WinDlgBox(HWND_DESKTOP, owner, FormatDlgProc, 0, IDD_EXPORT_FORMAT, question.data());
    const char* extension = format == IDC_EXPORT_WAV    ? ".wav"
                            : format == IDC_EXPORT_FLAC ? ".flac"
                            : format == IDC_EXPORT_OGG  ? ".ogg"
                                                        : nullptr;
    // Any result but the three format buttons, a cancel included, ends the command.
    if (extension == nullptr)
        return;
    const std::string into = ChoosePath(owner, FDS_FOLDER_DIALOG, "Export Folder - Save Audio Files In",
                                        ProfileFolder(KEY_EXPORT_DIR, WithSlash(folder)), nullptr);
    if (into.empty())
        return;
    // Files whose target exists are set apart, so that one question settles them all. With 10
    // files of which 3 have a target already, Yes renders 10 and No renders 7.
    std::vector<ExportJob> jobs, replacing;
    for (const std::string& file : files) {
        ExportJob job{file, ExportTarget(file, into, extension)};
        (Exists(job.target) ? replacing : jobs).push_back(job);
    }
    const std::string there = replacing.size() == 1
                                  ? NameOf(replacing.front().target) + " is there already in " + into +
                                        ".\nReplace it? (No keeps it and renders the others.)"
                                  : std::to_string(replacing.size()) + " of the audio files are there already in " +
                                        into + ".\nReplace them? (No keeps them and renders the others.)";
    if (!replacing.empty() && AskYesNo(owner, there, FOLDER_TITLE))
        jobs.insert(jobs.end(), replacing.begin(), replacing.end());
    // Reached with nothing to do when every target exists and the answer was No.
    if (jobs.empty())
        return;
    // The replaced files were added at the end; this puts them back among the others in the order
    // of their sources.
    std::sort(jobs.begin(), jobs.end(), [](const ExportJob& a, const ExportJob& b) { return a.source < b.source; });
    PrfWriteProfileString(hini, PROFILE_APP, KEY_EXPORT_DIR, WithSlash(into).c_str());
    StartExport(owner, jobs);
}

void ExportInitMenu(HWND menu, bool fileOpen)
{
    // The mask names the disabled bit alone, so a value of 0 enables the item and leaves its other
    // attributes as they are.
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(IDM_EXPORT, TRUE),
               MPFROM2SHORT(MIA_DISABLED, fileOpen && !run.running ? 0 : MIA_DISABLED));
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(IDM_EXPORT_FOLDER, TRUE),
               MPFROM2SHORT(MIA_DISABLED, !run.running ? 0 : MIA_DISABLED));
}

bool StartExport(HWND owner, const std::vector<ExportJob>& jobs)
{
    if (run.running || jobs.empty())
        return false;
    // The last export's dialog, still showing its result, makes way for this one's.
    if (run.dialog != NULLHANDLE)
        WinDestroyWindow(run.dialog);
    // Clears the last export's outcomes and cancel flag. Until running is set below, a dialog that
    // fails to load leaves no run behind.
    run = export_run{};
    run.dialog = WinLoadDlg(HWND_DESKTOP, owner, ExportDlgProc, 0, IDD_EXPORT, nullptr);
    if (run.dialog == NULLHANDLE)
        return false;
    run.jobs = jobs;
    run.running = true;
    // True means that the run was begun, not that a file was rendered: a renderer that does not
    // start shows up in the outcomes.
    StartJob();
    return true;
}

void CancelExport()
{
    if (!run.running)
        return;
    // Set before the renderer is stopped, so that FinishJob takes its end for a cancel and not for
    // a failure. The run goes on until that end is reported.
    run.cancelled = true;
    if (run.child)
        run.child->terminate();
}

ExportStatus QueryExportStatus()
{
    // A copy of the state at this moment, to be taken on the window thread. The pid is -1 while no
    // renderer exists, as after the run's end.
    ExportStatus status;
    status.running = run.running;
    status.cancelled = run.cancelled;
    status.renderer_pid = run.child ? run.child->pid() : -1;
    status.rendering = run.rendering;
    status.percent = run.percent;
    status.outcomes = run.outcomes;
    status.result = run.result;
    return status;
}

// Ends an export at once, without waiting for the done message or building a result. A done
// message still on its way finds running false. A second call does nothing.
void EndExport()
{
    if (run.running) {
        run.cancelled = true;
        // The child goes before the removal, as it is the one that writes the file.
        run.child.reset();
        RemoveFile(run.temp);
        run.running = false;
    }
    if (run.dialog != NULLHANDLE)
        WinDestroyWindow(run.dialog);
    run.dialog = NULLHANDLE;
}

void SetExportRenderer(const std::string& path)
{
    // Read at the start of each job, so a change during a run takes effect with the next file.
    renderer = path;
}
