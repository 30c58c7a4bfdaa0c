// The settings file's problems on the program's own window: a settings file that is no
// profile is shown once in a "Warning" box owned by the frame, is never written however the
// window moves, and the settings written still read back for the run.
#include "program_window.h"

#include "ui/message_box_warn.h"

#include <QMessageBox>

#include <fstream>
#include <random>
#include <sstream>

namespace {

using program_window::ProgramWindow;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Settings : public ProgramWindow {
protected:
    void SetUp() override
    {
        InstallWindowMessageBoxes();
        ProgramWindow::SetUp();
    }
};

TEST_F(Settings, AFileThatIsNoProfileIsShownOnceInAWarningBoxAndLeftAlone)
{
    const std::string path = std::string(std::getenv("TEST_TMPDIR")) + "/random.ini";
    std::mt19937 generator(4096);
    std::string bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += char(generator() & 0xFF);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    PrfCloseProfile(hini);
    hini = PrfOpenProfile(hab, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);

    std::vector<std::string> shown;
    QWidget* owner = nullptr;
    when_modal([&](QWidget* box) {
        auto* message = qobject_cast<QMessageBox*>(box);
        shown.push_back(box->windowTitle().toStdString() + ": " +
                        (message ? message->text().toStdString() : "not a box"));
        owner = box->parentWidget() ? box->parentWidget()->window() : nullptr;
        box->close();
    });
    ShowProfileProblems();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("Warning: Cannot use " + path + " as the settings file", 0), 0u) << shown[0];
    EXPECT_EQ(owner, pm::widget_of(hwndFrame)) << "the box belongs to the frame";

    // Moves write the placement: it reads back, the file stays as it was, nothing more is said.
    for (LONG x : {10, 40, 70})
        WinSetWindowPos(hwndFrame, HWND_TOP, x, 200, 800, 220, SWP_MOVE);
    QCoreApplication::processEvents();
    int32_t placement[4] = {};
    ULONG size = sizeof placement;
    EXPECT_TRUE(PrfQueryProfileData(hini, "Tarnelio", "MWPos", placement, &size));
    EXPECT_EQ(placement[0], 70);
    EXPECT_EQ(shown.size(), 1u);
    PrfCloseProfile(hini);
    EXPECT_TRUE(ReadText(path) == bytes) << "the file was written";
    PrfSetProblemHook(nullptr);
}

}  // namespace
