// The message box: one OK button and a warning icon, modal while the queue goes on, and
// refused anywhere but on the loop thread.

#include "platform/pm/dialogs.h"

#include "tests/pm/modal_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr ULONG UM_REPORT = WM_USER + 6;
constexpr ULONG ID_BLINK = 1;

std::vector<ULONG> received;

MRESULT ClientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == UM_REPORT || msg == WM_TIMER)
        received.push_back(msg);
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

int app_argc = 1;
char app_name[] = "message_box_test";
char* app_argv[] = {app_name, nullptr};

class MessageBox : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        new QApplication(app_argc, app_argv);
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Client", ClientProc, 0, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
        delete qApp;
    }

    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
};

TEST_F(MessageBox, ShowsTheWarningAndKeepsTheQueueGoingUntilOk)
{
    HWND client = WinCreateWindow(HWND_OBJECT, "Client", nullptr, 0, 0, 0, 0, 0, NULLHANDLE,
                                  NULLHANDLE, 1, nullptr, nullptr);
    ASSERT_NE(client, NULLHANDLE);
    received.clear();
    ASSERT_NE(WinStartTimer(hab, client, ID_BLINK, 10), 0u);
    std::thread player;
    when_modal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Sorry - Program Limitation");
        EXPECT_EQ(box->text(), "Too many tracks - only 16 will play");
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->standardButton(box->buttons().front()), QMessageBox::Ok);
        EXPECT_TRUE(box->isModal());
        // A report from another thread and the lamp's timer both arrive while the box
        // waits; the box's own loop delivers them, and then the user presses OK.
        player = std::thread([client] { WinPostMsg(client, UM_REPORT, 0, 0); });
        auto* check = new QTimer(box);
        QObject::connect(check, &QTimer::timeout, box, [box] {
            const auto heard = [](ULONG msg) { return std::count(received.begin(), received.end(), msg) > 0; };
            if (heard(UM_REPORT) && heard(WM_TIMER))
                QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
        });
        check->start(5);
    });
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, NULLHANDLE, "Too many tracks - only 16 will play",
                            "Sorry - Program Limitation", 0, MB_OK | MB_ICONEXCLAMATION),
              MBID_OK);
    player.join();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    WinStopTimer(hab, client, ID_BLINK);
    WinDestroyWindow(client);
}

// MB_YESNO: the two buttons answer their ids, and Escape or the frame's Close answer No;
// MB_DEFBUTTON2 makes No the button that Enter presses.
TEST_F(MessageBox, YesNoAnswersTheButtonPressed)
{
    enum class act { yes, no, escape, close, enter };
    struct YesNoCase {
        const char* name;
        ULONG style;
        act action;
        ULONG expected;
    } rows[] = {
        {"Yes", MB_YESNO, act::yes, MBID_YES},
        {"No", MB_YESNO, act::no, MBID_NO},
        {"Escape", MB_YESNO, act::escape, MBID_NO},
        {"frame's Close", MB_YESNO, act::close, MBID_NO},
        {"Enter presses Yes", MB_YESNO, act::enter, MBID_YES},
        {"Enter presses No, the second default", MB_YESNO | MB_DEFBUTTON2, act::enter, MBID_NO},
    };
    for (const YesNoCase& row : rows) {
        SCOPED_TRACE(row.name);
        when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Record");
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
            switch (row.action) {
            case act::yes:
                QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
                break;
            case act::no:
                QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
                break;
            case act::escape:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
            case act::close:
                box->close();
                break;
            case act::enter:
                QTest::keyClick(box, Qt::Key_Return);
                break;
            }
        });
        EXPECT_EQ(WinMessageBox(HWND_DESKTOP, NULLHANDLE, "take.mid exists already. Replace it?", "Record", 0,
                                row.style | MB_ICONQUESTION),
                  row.expected);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// A box asked for while the program is ending (a WM_QUIT waits for the application's loop)
// does not come up: it answers at once, as a box closed unanswered, and the quit stays queued.
TEST_F(MessageBox, NoBoxComesUpWhileTheProgramEnds)
{
    struct show_counter : QObject {
        int shows = 0;
        bool eventFilter(QObject* object, QEvent* event) override
        {
            if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(object))
                ++shows;
            return false;
        }
    } counter;
    qApp->installEventFilter(&counter);
    WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, NULLHANDLE, "Replace it?", "Record", 0, MB_YESNO | MB_ICONQUESTION),
              MBID_ERROR);
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.shows, 0);
    QMSG qmsg{};
    EXPECT_FALSE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) << "the quit is still there";
}

TEST_F(MessageBox, RefusedOffTheLoopThread)
{
    bool shown = false;
    QPointer<QTimer> watch = when_modal([&shown](QWidget* modal) {
        shown = true;
        modal->close();
    });
    ULONG result = 0;
    testing::internal::CaptureStderr();
    std::thread([&] { result = WinMessageBox(HWND_DESKTOP, NULLHANDLE, "MPUFF02: Not ready", "SendData Error", 0, MB_OK | MB_ICONEXCLAMATION); }).join();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, MBID_ERROR);
    // Refused, but not lost: the text is on standard error.
    EXPECT_NE(said.find("SendData Error: MPUFF02: Not ready"), std::string::npos) << said;
    // A box that had come up would have been closed by the watch before the call returned.
    EXPECT_FALSE(shown);
    delete watch;
}

}  // namespace
