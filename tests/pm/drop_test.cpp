// Files dropped on a frame: Qt's drop events, delivered where the desktop delivers them (to
// the widget under the pointer, here the client's, whence they pass up to the frame), reach
// the client as WM_DROPFILES once the drop is over.
#include "platform/pm/drop.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <string>
#include <vector>

namespace {

struct item {
    std::string name;
    bool local;
    bool operator==(const item&) const = default;
};
std::ostream& operator<<(std::ostream& out, const item& i)
{
    return out << "{\"" << i.name << "\", " << (i.local ? "local" : "not local") << "}";
}

// One entry per WM_DROPFILES message, so a test can check both how many messages came and what
// each carried. It is global because the window procedure is a free function that cannot reach the
// fixture; SetUp clears it for each test.
std::vector<std::vector<item>> drops;

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_DROPFILES) {
        // mp2 points to an array of as many items as mp1 says. The names are copied into strings,
        // so the tests can read them after the message has been answered.
        const auto* items = static_cast<const DROPITEM*>(PVOIDFROMMP(mp2));
        std::vector<item> got;
        for (ULONG i = 0; i < LONGFROMMP(mp1); ++i)
            got.push_back({items[i].pszName, items[i].fLocal != FALSE});
        drops.push_back(got);
        return 0;
    }
    if (msg == WM_CLOSE)
        return 0;
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class Drop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "DropTestClient", ClientWndProc, 0, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        drops.clear();
        ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "DropTestClient", "Drop", 0, 0, 1, &client);
        ASSERT_NE(frame, NULLHANDLE);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    }
    void TearDown() override { WinDestroyWindow(frame); }

    // The drag's enter and its drop on the client's widget; true when the drag was taken.
    bool drop_on_client(const QList<QUrl>& urls, const QString& text = {}) const
    {
        QWidget* target = pm::widget_of(client);
        // The data lives on this stack frame and is gone on return, while WM_DROPFILES comes
        // later, so the names have to be taken out of it while the drop event is being handled.
        QMimeData data;
        if (!urls.isEmpty())
            data.setUrls(urls);
        if (!text.isEmpty())
            data.setText(text);
        const QPointF at(20, 20);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        // A widget that does not accept the enter gets no drop either, as in a real drag. This is
        // the false that DragWithoutUrlsIsNotTaken expects.
        if (!enter.isAccepted())
            return false;
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        return drop.isAccepted();
    }

    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
};

TEST_F(Drop, DroppedFilesReachTheClientInOrderAfterTheDrop)
{
    // The rows cover how a URL becomes a name: %E9 must arrive as the single byte 0xE9, not be
    // turned into UTF-8, and the host localhost counts as this machine. Another host or scheme
    // keeps the whole URL as its name, with fLocal false.
    const QList<QUrl> urls = {
        QUrl::fromLocalFile("/music/first song.mid"),
        QUrl::fromLocalFile(QString::fromUtf8("/music/Für Elise.mid")),
        QUrl("file:///music/latin1-%E9.mid"),  // a name that is no UTF-8
        QUrl("file://localhost/music/here.mid"),
        QUrl("file://elsewhere/music/there.mid"),
        QUrl("https://example.org/song.mid"),
    };
    ASSERT_TRUE(drop_on_client(urls));
    EXPECT_TRUE(drops.empty()) << "the client hears of the drop once it is over";
    // The wait runs the event loop, which is what lets the message through; the check before it
    // ran no events.
    ASSERT_TRUE(QTest::qWaitFor([] { return !drops.empty(); }, 5000));
    ASSERT_EQ(drops.size(), 1u);
    const std::vector<item> expected = {
        {"/music/first song.mid", true},
        {"/music/F\xC3\xBCr Elise.mid", true},
        {"/music/latin1-\xE9.mid", true},
        {"/music/here.mid", true},
        {"file://elsewhere/music/there.mid", false},
        {"https://example.org/song.mid", false},
    };
    EXPECT_EQ(drops[0], expected);
}

TEST_F(Drop, DragWithoutUrlsIsNotTaken)
{
    EXPECT_FALSE(drop_on_client({}, "some text"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(drops.empty());
}

TEST_F(Drop, DropOnAFrameThatIsGoneBeforeItIsHandedOnReachesNobody)
{
    ASSERT_TRUE(drop_on_client({QUrl::fromLocalFile("/music/a.mid")}));
    WinDestroyWindow(frame);
    // Cleared so that TearDown does not pass on the handle of a window already destroyed.
    frame = NULLHANDLE;
    // The second round handles whatever the first one may have posted in its turn.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(drops.empty());
}

}  // namespace
