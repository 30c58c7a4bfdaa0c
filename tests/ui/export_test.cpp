// Export on the program's own window, with the built tarnelio-play as the renderer: the files
// it writes are read back with libsndfile (format, rate, channels, length, not silent),
// Cancel leaves nothing at the target, the window plays a mouse note while a render runs,
// a folder with a bad file renders the others and says which failed, and Export to WAV asks
// before it replaces a file. Every wait is for a state; where a render must still be running
// when the test acts, the renderer is held with SIGSTOP, never raced.
#include "playing_window.h"

#include "mpu/output_queue.h"
#include "ui/export.h"
#include "ui/keyboard_view.h"
#include "ui/sound_settings.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <sndfile.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using playing_window::TestFile;

// Renders songs in a separate renderer process and reads the results back. A test writes its MIDI
// files, gives pairs of source and target to StartExport, polls QueryExportStatus until nothing is
// running, and then checks the outcomes, the summary text and the folder's contents. Where the
// render has to be still going, StartAndHold freezes the renderer, and the test must send SIGCONT
// before it waits for the end. The output is set to the null sink before any suite begins, and the
// fixture ends an export before its window is torn down.
constexpr int WAIT_MS = 60000;
constexpr const char* TEST_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// What the tests compare of a sound file. The format is the container alone, frames counts samples
// of one channel, and peak is the largest absolute sample, 1.0 being full scale.
struct decoded {
    int format = 0;
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;
    float peak = 0;
};

// Reads the whole file into memory. One that cannot be opened fails the test and gives a zeroed
// result, so the caller's comparisons still run.
decoded Decode(const std::string& path)
{
    decoded result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // ASSERT macros need a function returning void, so the failure is recorded and the return
        // written out.
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return result;
    }
    // The mask drops the sample encoding, so the value can be compared with a bare SF_FORMAT_WAV,
    // FLAC or OGG.
    result.format = info.format & SF_FORMAT_TYPEMASK;
    result.rate = info.samplerate;
    result.channels = info.channels;
    result.frames = info.frames;
    // Interleaved: each frame takes one float for every channel.
    std::vector<float> samples(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(file, samples.data(), info.frames);
    for (float s : samples)
        result.peak = std::max(result.peak, std::fabs(s));
    sf_close(file);
    return result;
}

// A C major chord struck twice, 3.7 seconds of song.
std::string ShortSong(const std::string& name, uint8_t velocity = 100)
{
    testsupport::smf_track track;
    for (uint32_t at : {0u, 960u})
        for (uint8_t note : {60, 64, 67}) {
            // At 240 ticks a quarter and the default 120 quarters a minute, the last note ends at
            // 960 + 800 = 1760 ticks, 7.33 quarters or 3.67 seconds. Events are added note by
            // note, not in order of time, so this relies on smf_build accepting them unsorted.
            track.events.push_back({at, {0x90, note, velocity}});
            track.events.push_back({at + 800, {0x80, note, 0}});
        }
    const std::string path = TestFile(name);
    testsupport::write_file(path, testsupport::smf_build(0, 240, {track}));
    return path;
}

// An empty folder of that name: whatever an earlier run left is deleted, since tests compare the
// full list of files in it.
std::string Folder(const std::string& name)
{
    const std::string path = TestFile(name);
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// Everything directly in the folder, subfolders included but not entered. Sorted because
// directory_iterator gives no fixed order; the sort is by byte, so "C.ogg" comes before "a.ogg".
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Before the window's suite opens the output path: the real-time clock, on which a note's
// sounding shows once it is heard.
class RealTimeNullSink : public ::testing::Environment {
public:
    void SetUp() override { setenv("TARNELIO_MIDI_OUT", "null", 1); }
};
// Registered during static initialisation, before the tests start; googletest runs an
// environment's SetUp ahead of every suite's and deletes the object itself.
const auto* realTimeNullSink = ::testing::AddGlobalTestEnvironment(new RealTimeNullSink);

// Also true when no export was ever started, so StartExport's own result has to be checked before
// waiting for this.
bool ExportEnded()
{
    return !QueryExportStatus().running;
}

// An hour of a note a second: seconds of rendering, where the test acts within milliseconds
// of the render's start.
std::string HourSong()
{
    testsupport::smf_track track;
    // At 120 ticks a quarter and the default tempo, 240 ticks are one second: 3600 notes fill an
    // hour, each sounding for its first half second. The pitch runs through 60 to 71 and starts
    // again.
    for (uint32_t i = 0; i < 3600; ++i) {
        track.events.push_back({i * 240, {0x90, uint8_t(60 + i % 12), 90}});
        track.events.push_back({i * 240 + 120, {0x80, uint8_t(60 + i % 12), 0}});
    }
    const std::string path = TestFile("hour.mid");
    testsupport::write_file(path, testsupport::smf_build(0, 120, {track}));
    return path;
}

// Starts rendering source to target and holds the renderer (SIGSTOP) once its render has
// begun, so it has written part of its file; answers its process id, -1 on failure.
int StartAndHold(const std::string& source, const std::string& target)
{
    // Waits for rendering, not merely for running, so the process is stopped in the middle of its
    // work.
    if (!StartExport(hwndFrame, {{source, target}}) ||
        !QTest::qWaitFor([] { return QueryExportStatus().rendering; }, WAIT_MS))
        return -1;
    const int renderer = QueryExportStatus().renderer_pid;
    // The id must be above zero, because kill with zero or a negative number signals a whole group
    // of processes. On success the caller owes the renderer a SIGCONT, without which the export
    // cannot end.
    return renderer > 0 && kill(renderer, SIGSTOP) == 0 ? renderer : -1;
}

// Points the export at the renderer from the build and at one fixed sound font, and skips the test
// where that font is not installed.
class ExportTest : public playing_window::PlayingWindow {
protected:
    void SetUp() override
    {
        if (!fs::exists(TEST_SOUNDFONT))
            GTEST_SKIP() << TEST_SOUNDFONT << " missing (timgm6mb-soundfont)";
        setenv("TARNELIO_SOUNDFONT", TEST_SOUNDFONT, 1);
        SetExportRenderer(TARNELIO_BINARY_DIR "/tarnelio-play");
        PlayingWindow::SetUp();
    }
    void TearDown() override
    {
        // Comes before the window goes, since exports are started on hwndFrame. It also keeps a
        // render left over by a failed check from running into the next test.
        EndExport();
        PlayingWindow::TearDown();
    }
    // Runs jobs to their end; false when the export did not start or end in time.
    static bool ExportAll(const std::vector<ExportJob>& jobs)
    {
        return StartExport(hwndFrame, jobs) && QTest::qWaitFor(ExportEnded, WAIT_MS);
    }
};

// With no synth playing (the output here is the null sink), a render takes the sound the
// Sound dialog keeps.
TEST_F(ExportTest, ARenderSoundsAsTheSoundDialogChose)
{
    SoundChoice choice;
    // The gain is kept in thousandths: 1500 becomes "gain=1.5". Chorus is untouched and comes out
    // as on, and without a chosen sound font the text has no soundfont part at all.
    choice.gainMilli = 1500;
    choice.reverb = false;
    SaveSoundChoice(choice);
    EXPECT_EQ(ExportSynthOptions(), "gain=1.5,reverb=off,chorus=on");
    choice.soundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    choice.chorus = false;
    SaveSoundChoice(choice);
    EXPECT_EQ(ExportSynthOptions(), "soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2,gain=1.5,reverb=off,chorus=off");
    // Puts the defaults back, so the saved choice does not colour later renders.
    SaveSoundChoice(SoundChoice{});
}

// The same song is exported three times, with the target's extension choosing the format.
TEST_F(ExportTest, WavFlacAndOggDecodeAlikeAndSayTheirPeak)
{
    const std::string song = ShortSong("chords.mid");
    const std::string out = Folder("formats");
    std::vector<decoded> files;
    for (const char* extension : {".wav", ".flac", ".ogg"}) {
        SCOPED_TRACE(extension);
        const std::string target = out + "/chords" + extension;
        ASSERT_TRUE(ExportAll({{song, target}}));
        const ExportStatus status = QueryExportStatus();
        ASSERT_EQ(status.outcomes.size(), 1u);
        EXPECT_TRUE(status.outcomes[0].done) << status.outcomes[0].text;
        EXPECT_EQ(status.percent, 100);
        // The minus sign is part of the check: the peak must lie below full scale.
        EXPECT_TRUE(status.result.starts_with(std::string("Exported chords") + extension + ": peak level -"))
            << status.result;
        EXPECT_NE(status.result.find(" dBFS."), std::string::npos) << status.result;
        files.push_back(Decode(target));
    }
    EXPECT_EQ(files[0].format, SF_FORMAT_WAV);
    EXPECT_EQ(files[1].format, SF_FORMAT_FLAC);
    EXPECT_EQ(files[2].format, SF_FORMAT_OGG);
    for (const decoded& file : files) {
        EXPECT_EQ(file.rate, 44100);
        EXPECT_EQ(file.channels, 2);
        EXPECT_EQ(file.frames, files[0].frames) << "every format as long as the WAV file";
        EXPECT_GT(file.peak, 0.01f) << "not silent";
    }
    // 3.6 seconds are 158760 frames, a little less than the song's 3.67 seconds, so small rounding
    // does no harm but a cut-off ending fails.
    EXPECT_GE(files[0].frames, 3.6 * 44100) << "the whole song at least";
    EXPECT_EQ(Names(out), (std::vector<std::string>{"chords.flac", "chords.ogg", "chords.wav"}))
        << "no temporary is left beside them";
}

TEST_F(ExportTest, CancelLeavesTheTargetAsItWasAndNoPartialFile)
{
    const std::string song = HourSong();
    const std::string out = Folder("cancel");
    // Both rounds use the same folder. The first must leave it empty, or the second would not
    // start from a known state.
    for (const std::string& before : {std::string(), std::string("an earlier file")}) {
        SCOPED_TRACE(before.empty() ? "no file at the target" : "a file at the target");
        const std::string target = out + "/hour.wav";
        if (!before.empty())
            std::ofstream(target) << before;
        const int renderer = StartAndHold(song, target);
        ASSERT_GT(renderer, 0);
        // The renderer is frozen here, so the render cannot have finished first and there is
        // always something to cancel.
        CancelExport();
        // A stopped process cannot react to the cancel; it has to run again before the export can
        // end.
        ASSERT_EQ(kill(renderer, SIGCONT), 0);
        ASSERT_TRUE(QTest::qWaitFor(ExportEnded, WAIT_MS));
        const ExportStatus status = QueryExportStatus();
        EXPECT_TRUE(status.cancelled);
        ASSERT_EQ(status.outcomes.size(), 1u);
        EXPECT_FALSE(status.outcomes[0].done);
        EXPECT_EQ(status.result, "Export cancelled: hour.wav was not written.");
        // The renderer ends a cut render as a whole file at its own path: that must go too.
        EXPECT_EQ(Names(out), before.empty() ? std::vector<std::string>{} : std::vector<std::string>{"hour.wav"});
        if (!before.empty()) {
            EXPECT_EQ(Contents(target), before);
        }
    }
}

// Holds a render halfway, presses a key with the mouse and waits until the output reports that
// note as held.
TEST_F(ExportTest, AMouseNoteReachesMidiOutWhileARenderRuns)
{
    const std::string target = Folder("responsive") + "/hour.wav";
    const int renderer = StartAndHold(HourSong(), target);
    ASSERT_GT(renderer, 0);

    const int key = 12;
    Mouse(WM_BUTTON1DOWN, PointOnKey(key));
    const bool heard = QTest::qWaitFor(
        [key] {
            // Key 12 stands for the note BASE_NOTE + 12; the held bit shows that the note reached
            // the output and not just the drawn keyboard.
            MpuSounding now{};
            return OutputSounding(&now) && (now.keys[BASE_NOTE + key] & MPU_KEY_HELD) != 0;
        },
        WAIT_MS);
    // Released before the result is checked, so the key does not stay down if the note was never
    // heard.
    Mouse(WM_BUTTON1UP, PointOnKey(key));
    EXPECT_TRUE(heard) << "the mouse note left MIDI OUT";
    EXPECT_TRUE(QueryExportStatus().running);

    // Let go, the render goes on to the song's end.
    ASSERT_EQ(kill(renderer, SIGCONT), 0);
    // A whole hour of song is rendered here, so the wait is four times the usual limit.
    ASSERT_TRUE(QTest::qWaitFor(ExportEnded, 4 * WAIT_MS));
    const ExportStatus status = QueryExportStatus();
    ASSERT_EQ(status.outcomes.size(), 1u);
    EXPECT_TRUE(status.outcomes[0].done) << status.outcomes[0].text;
    EXPECT_GE(Decode(target).frames, 3600 * 44100) << "the whole hour";
}

// Three songs are taken from the folder, one of them unreadable. The failure must not stop the
// others, and the summary must name it.
TEST_F(ExportTest, AFolderWithABadFileRendersTheRestAndSaysWhichFailed)
{
    const std::string in = Folder("songs");
    fs::copy_file(ShortSong("a.mid"), in + "/a.mid");
    // Capitals in both name and extension show that extensions are matched whatever their case.
    fs::copy_file(ShortSong("c.kar"), in + "/C.KAR");
    std::ofstream(in + "/b.mid") << "not a MIDI file at all";
    std::ofstream(in + "/notes.txt") << "not a song";
    fs::create_directories(in + "/sub");
    fs::copy_file(ShortSong("d.mid"), in + "/sub/d.mid");

    const std::vector<std::string> files = MidiFilesIn(in);
    // The order matters further down: C.KAR is outcome 0, a.mid is 1 and the bad b.mid is 2.
    ASSERT_EQ(files, (std::vector<std::string>{in + "/C.KAR", in + "/a.mid", in + "/b.mid"}))
        << "MIDI files by any of their extensions, not the subfolder's";
    const std::string out = Folder("rendered");
    std::vector<ExportJob> jobs;
    // The target takes the song's name with the new extension, in the given folder, or beside the
    // song when the folder is "".
    for (const std::string& file : files)
        jobs.push_back({file, ExportTarget(file, out, ".ogg")});
    EXPECT_EQ(jobs[1].target, out + "/a.ogg");
    EXPECT_EQ(ExportTarget(in + "/a.mid", "", ".wav"), in + "/a.wav") << "beside it";

    ASSERT_TRUE(ExportAll(jobs));
    const ExportStatus status = QueryExportStatus();
    ASSERT_EQ(status.outcomes.size(), 3u);
    EXPECT_TRUE(status.outcomes[0].done) << status.outcomes[0].text;
    EXPECT_TRUE(status.outcomes[1].done) << status.outcomes[1].text;
    EXPECT_FALSE(status.outcomes[2].done);
    EXPECT_FALSE(status.outcomes[2].text.empty());
    EXPECT_TRUE(status.result.starts_with("2 of 3 files exported.\nb.mid failed: " + status.outcomes[2].text))
        << status.result;
    EXPECT_NE(status.result.find("\na.mid: peak level -"), std::string::npos) << status.result;
    EXPECT_EQ(Names(out), (std::vector<std::string>{"C.ogg", "a.ogg"}));
    // Both songs have the same notes, so their renders must be equally long.
    EXPECT_EQ(Decode(out + "/a.ogg").frames, Decode(out + "/C.ogg").frames);
}

TEST_F(ExportTest, AFolderOfManyFilesNamesTheLoudest)
{
    const std::string in = Folder("many");
    // The loudest song is third, neither first nor last, so a summary that just took an end of the
    // list would fail.
    const std::vector<std::pair<std::string, uint8_t>> songs = {
        {"1.mid", 30}, {"2.mid", 60}, {"3.mid", 127}, {"4.mid", 90}, {"5.mid", 45}};
    std::vector<ExportJob> jobs;
    for (const auto& [name, velocity] : songs) {
        fs::copy_file(ShortSong("many-" + name, velocity), in + "/" + name);
        jobs.push_back({in + "/" + name, ExportTarget(in + "/" + name, "", ".wav")});
    }
    ASSERT_TRUE(ExportAll(jobs));
    const ExportStatus status = QueryExportStatus();
    ASSERT_EQ(status.outcomes.size(), songs.size());
    // Starts below any real level, since peaks in dBFS are negative and a start at 0 would win
    // every time.
    double loudest = -1e9, dbfs = 0;
    for (const ExportOutcome& outcome : status.outcomes) {
        ASSERT_TRUE(outcome.done) << outcome.text;
        ASSERT_EQ(std::sscanf(outcome.text.c_str(), "peak level %lf dBFS", &dbfs), 1) << outcome.text;
        loudest = std::max(loudest, dbfs);
    }
    char expected[96];
    // The expected line is built from the outcomes' own figures, so the test does not depend on
    // how loud the sound font is. With five files the summary gives only the loudest, where the
    // export of three listed a peak for a single file.
    std::snprintf(expected, sizeof expected, "5 of 5 files exported.\nThe loudest is 3.mid, peak level %.1f dBFS.",
                  loudest);
    EXPECT_EQ(status.result, expected);
}

// The save dialog answers target; the question that follows gets `answer`.
void ChooseInDialogs(const std::string& target, QMessageBox::StandardButton answer, bool& asked)
{
    // Runs after this function has returned, so target and answer are copied; asked is a reference
    // and has to outlive both dialogs.
    when_modal([target, answer, &asked](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        // The second watcher is set before the save dialog is accepted, because accepting leads to
        // the question, which then waits for a click.
        when_modal([answer, &asked](QWidget* box) {
            auto* question = qobject_cast<QMessageBox*>(box);
            ASSERT_NE(question, nullptr);
            asked = question->text().toStdString().find("exists already") != std::string::npos;
            question->button(answer)->click();
        });
        dialog->selectFile(QString::fromStdString(target));
        // accept is protected in QFileDialog but public in QDialog, hence the cast.
        static_cast<QDialog*>(dialog)->accept();
    });
}

// Exports twice onto an existing file, answering No and then Yes: the first must leave its text
// alone, the second must replace it with a WAV file.
TEST_F(ExportTest, ReplacingAFileAsksFirst)
{
    const std::string song = ShortSong("replace.mid");
    OpenChosenFile(song);
    ASSERT_NE(midiFile, nullptr);
    const std::string target = Folder("replace") + "/replace.wav";
    std::ofstream(target) << "keep me";

    bool asked = false;
    ChooseInDialogs(target, QMessageBox::No, asked);
    Command(IDM_EXPORT);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(QueryExportStatus().running) << "No exports nothing";
    EXPECT_EQ(Contents(target), "keep me");

    // Cleared, so the second check cannot pass on the first question's answer.
    asked = false;
    ChooseInDialogs(target, QMessageBox::Yes, asked);
    Command(IDM_EXPORT);
    EXPECT_TRUE(asked);
    ASSERT_TRUE(QTest::qWaitFor(ExportEnded, WAIT_MS));
    ASSERT_EQ(QueryExportStatus().outcomes.size(), 1u);
    EXPECT_TRUE(QueryExportStatus().outcomes[0].done) << QueryExportStatus().outcomes[0].text;
    EXPECT_EQ(Decode(target).format, SF_FORMAT_WAV);
}

}  // namespace
