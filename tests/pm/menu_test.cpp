// The frame's menu bar: built from a menu resource, item attributes, WM_INITMENU before a
// pull-down shows, WM_COMMAND for a chosen item.
#include "platform/pm/host.h"
#include "platform/pm/menus.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <string>
#include <vector>

namespace {

// Runs a real frame window, with its menu and client, against the toolkit's message calls and
// checks the result from both sides: the Qt actions in the bar and the messages the client's
// window procedure receives. Each test gets a newly created frame, while one message queue and one
// window class serve the whole suite. The window procedure is a free function, so it shares its
// record of messages and its switches with the fixture through file-scope variables. Posted
// messages reach it when a test pumps the queue, which ends at UM_MARK.
constexpr ULONG UM_MARK = WM_USER + 1;

// Both parameters are kept packed because their meaning depends on the message: mp2 is the menu's
// handle for WM_INITMENU, but carries CMDSRC_MENU in its low half for WM_COMMAND.
struct received {
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
};
std::vector<received> seen;
// Set by the fixture for each test; the window procedure needs it to reach the menu, since its own
// hwnd is the client's.
HWND frame = NULLHANDLE;
// Starts true so that a later false proves the WM_INITMENU handler ran and found the pull-down
// still hidden.
bool pull_down_visible_at_init = true;
// What the client does at WM_INITMENU: disables Play, as a window that is playing would.
bool disable_play_at_init = false;

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_INITMENU || msg == WM_COMMAND)
        seen.push_back({msg, mp1, mp2});
    switch (msg) {
    case WM_INITMENU: {
        auto* bar = static_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(frame, FID_MENU)));
        // Looks at the bar's first pull-down whichever id mp1 names, so the flag is meaningful
        // only for a test that opens File.
        pull_down_visible_at_init = bar->actions().value(0)->menu()->isVisible();
        if (disable_play_at_init)
            WinSendMsg(WinWindowFromID(frame, FID_MENU), MM_SETITEMATTR, MPFROM2SHORT(2002, TRUE),
                       MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED));
        return 0;
    }
    // Answering here keeps a close request from reaching the default procedure, so the frame lives
    // until TearDown destroys it.
    case WM_CLOSE:
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

class Menus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "MenuTestClient", ClientWndProc, 0, 0);
    }

    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }

    // The recorder and the switch are file-scope and outlive a test, so they are reset first. A
    // failed ASSERT here keeps the test body from running with a null bar or menu.
    void SetUp() override
    {
        seen.clear();
        disable_play_at_init = false;
        // FCF_MENU and FCF_ICON make the frame load its menu and icon from the resources with the
        // id passed below, 1.
        ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_ICON;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "MenuTestClient", "Menus", 0, 0,
                                   1, &client);
        ASSERT_NE(frame, NULLHANDLE);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 400, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        menu = WinWindowFromID(frame, FID_MENU);
        ASSERT_NE(menu, NULLHANDLE);
        bar = qobject_cast<QMenuBar*>(pm::widget_of(menu));
        ASSERT_NE(bar, nullptr);
    }

    // Destroying the frame also drops every attribute and item a test changed, so the next one
    // starts again from the resource.
    void TearDown() override { WinDestroyWindow(frame); }

    // Walks down from the bar by position: {0, 2} takes the bar's first entry, then the third in
    // its pull-down. Every index but the last must name an entry that has a pull-down, because
    // only there does the list move down a level. An index out of range, or an empty path, gives
    // nullptr.
    QAction* action(const std::vector<int>& path) const
    {
        QList<QAction*> list = bar->actions();
        QAction* a = nullptr;
        for (int i : path) {
            a = list.value(i);
            if (!a)
                return nullptr;
            if (a->menu())
                list = a->menu()->actions();
        }
        return a;
    }

    // Dispatches what is posted up to now, as the program's own loop would: up to a marker
    // posted behind it.
    void dispatch_posted() const
    {
        WinPostMsg(client, UM_MARK, 0, 0);
        QMSG qmsg;
        // Messages posted by a handler during this loop land behind the marker and stay queued for
        // the next call. A WM_QUIT makes WinGetMsg return false and ends the loop too.
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
            if (qmsg.msg == UM_MARK)
                return;
            WinDispatchMsg(hab, &qmsg);
        }
    }

    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
    HWND client = NULLHANDLE;
    HWND menu = NULLHANDLE;
    QMenuBar* bar = nullptr;
};

TEST_F(Menus, BarShowsTheResourceWithMnemonicsShortcutsAndSeparators)
{
    // Stops the test here if the count is wrong, as action() would then give nullptr and the lines
    // below dereference it.
    ASSERT_EQ(bar->actions().size(), 3);
    EXPECT_EQ(action({0})->text(), "&File");
    EXPECT_EQ(action({1})->text(), "&Options");
    EXPECT_EQ(action({2})->text(), "Save && &Quit") << "a literal & stays one";
    ASSERT_EQ(action({0})->menu()->actions().size(), 5);
    EXPECT_EQ(action({0, 0})->text(), "&Open...\t^O");
    EXPECT_TRUE(action({0, 1})->isSeparator());
    EXPECT_TRUE(action({0, 2})->isEnabled());
    EXPECT_FALSE(action({0, 3})->isEnabled()) << "Stop is disabled in the resource";
    EXPECT_EQ(action({1, 0})->text(), "&Velocity...\t^V");
}

TEST_F(Menus, ItemAttributesAreSetAndQueriedInSubmenusOnlyWhenAsked)
{
    // The mask limits the answer to the disabled bit, so the result is either MIA_DISABLED or 0
    // whatever other attributes the item has.
    auto query = [&](USHORT id, BOOL submenus) {
        return static_cast<USHORT>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(id, submenus),
                                              MPFROMSHORT(MIA_DISABLED)));
    };
    EXPECT_EQ(query(2003, TRUE), MIA_DISABLED);
    EXPECT_EQ(query(2002, TRUE), 0);
    EXPECT_EQ(query(MID_SEPARATOR, TRUE), MIA_DISABLED);

    // Without the submenus the File items are not found.
    EXPECT_FALSE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(2002, FALSE),
                            MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED)));
    EXPECT_TRUE(action({0, 2})->isEnabled());

    EXPECT_TRUE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(2002, TRUE),
                           MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED)));
    EXPECT_EQ(query(2002, TRUE), MIA_DISABLED);
    EXPECT_FALSE(action({0, 2})->isEnabled());
    // The first half of mp2 names the bits to change and the second their new values, so
    // (MIA_DISABLED, 0) clears the bit and enables Stop.
    EXPECT_TRUE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(2003, TRUE), MPFROM2SHORT(MIA_DISABLED, 0)));
    EXPECT_TRUE(action({0, 3})->isEnabled());

    // The mask leaves the other attributes alone.
    EXPECT_TRUE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(2002, TRUE), MPFROM2SHORT(MIA_CHECKED, MIA_CHECKED)));
    // Asking for both bits at once shows that checking the item did not clear the disabled bit set
    // earlier.
    EXPECT_EQ(static_cast<USHORT>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(2002, TRUE),
                                             MPFROMSHORT(MIA_DISABLED | MIA_CHECKED))),
              MIA_DISABLED | MIA_CHECKED);
    EXPECT_TRUE(action({0, 2})->isChecked());

    EXPECT_FALSE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(4711, TRUE), MPFROM2SHORT(MIA_DISABLED, 0)));
    EXPECT_TRUE(WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(2030, FALSE),
                           MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED)))
        << "an item of the bar itself is found without the submenus";
}

TEST_F(Menus, InitMenuReachesTheClientBeforeThePullDownShows)
{
    disable_play_at_init = true;
    QMenu* file = action({0})->menu();
    // The user clicks "File" in the bar.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(action({0})).center());
    // Showing the pull-down may need Qt's event loop to run, so this waits up to five seconds
    // instead of testing at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 5000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, WM_INITMENU);
    EXPECT_EQ(SHORT1FROMMP(seen[0].mp1), 2000);
    EXPECT_EQ(seen[0].mp2, menu);
    EXPECT_FALSE(pull_down_visible_at_init);
    EXPECT_FALSE(action({0, 2})->isEnabled()) << "the change made at WM_INITMENU shows";
    // An open popup would keep taking mouse input, so it is closed before the frame goes.
    file->hide();
}

TEST_F(Menus, ChosenItemPostsItsCommandToTheClient)
{
    action({0, 0})->trigger();
    EXPECT_TRUE(seen.empty()) << "the command is posted, not sent";
    dispatch_posted();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, WM_COMMAND);
    EXPECT_EQ(SHORT1FROMMP(seen[0].mp1), 2001);
    EXPECT_EQ(SHORT1FROMMP(seen[0].mp2), CMDSRC_MENU);

    // A disabled item cannot be chosen.
    seen.clear();
    action({0, 3})->trigger();
    dispatch_posted();
    EXPECT_TRUE(seen.empty());
}

TEST_F(Menus, FrameIconIsTheIconResource)
{
    const QIcon icon = pm::widget_of(frame)->windowIcon();
    ASSERT_FALSE(icon.isNull());
    // Asked for at 5 by 3, which makes (4, 2) the bottom-right pixel; the size check guards the
    // pixel reads, and the 0xFFFFFF mask drops alpha.
    const QImage image = icon.pixmap(QSize(5, 3)).toImage();
    ASSERT_EQ(image.size(), QSize(5, 3));
    // The file's top-left pixel is colour 1 of its palette, its bottom-right colour 15.
    EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0x10EF25u);
    EXPECT_EQ(image.pixel(4, 2) & 0xFFFFFF, 0xF00F2Bu);
}

}  // namespace

TEST_F(Menus, ItemsInsertedWhileRunningShowChooseAndGoAgain)
{
    // The last field is the id of the pull-down that receives the item, here File's 2000. File
    // begins with five entries, so appending answers position 5.
    MENUITEM separator{MIT_END, MIS_SEPARATOR, 0, 2118, 2000};
    EXPECT_EQ(static_cast<SHORT>(WinSendMsg(menu, MM_INSERTITEM, MPFROMP(&separator), 0)), 5);
    MENUITEM item{MIT_END, MIS_TEXT, 0, 2110, 2000};
    // A single tilde marks the mnemonic and becomes &, a doubled one becomes a plain tilde, and a
    // literal & is doubled so that Qt does not take it for a mnemonic.
    EXPECT_EQ(static_cast<SHORT>(WinSendMsg(menu, MM_INSERTITEM, MPFROMP(&item), MPFROMP("~1 a~~b & c"))), 6);
    // Position 0 pushes the others down: the separator moves from 5 to 6 and item 2110 from 6 to
    // 7.
    MENUITEM first{0, MIS_TEXT, MIA_DISABLED, 2111, 2000};
    EXPECT_EQ(static_cast<SHORT>(WinSendMsg(menu, MM_INSERTITEM, MPFROMP(&first), MPFROMP("Top"))), 0);

    ASSERT_EQ(action({0})->menu()->actions().size(), 8);
    EXPECT_EQ(action({0, 0})->text(), "Top");
    EXPECT_FALSE(action({0, 0})->isEnabled());
    EXPECT_TRUE(action({0, 6})->isSeparator());
    EXPECT_EQ(action({0, 7})->text(), "&1 a~b && c") << "a doubled tilde is a tilde";

    // An id that is there already, or a pull-down that is not, takes nothing.
    EXPECT_EQ(static_cast<SHORT>(WinSendMsg(menu, MM_INSERTITEM, MPFROMP(&item), MPFROMP("again"))), MIT_END);
    MENUITEM nowhere{MIT_END, MIS_TEXT, 0, 2112, 4711};
    EXPECT_EQ(static_cast<SHORT>(WinSendMsg(menu, MM_INSERTITEM, MPFROMP(&nowhere), MPFROMP("x"))), MIT_END);
    EXPECT_EQ(action({0})->menu()->actions().size(), 8);

    action({0, 7})->trigger();
    dispatch_posted();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(SHORT1FROMMP(seen[0].mp1), 2110);
    // The attribute given in the MENUITEM at insertion can be queried like one from the resource.
    EXPECT_EQ(static_cast<USHORT>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(2111, TRUE),
                                             MPFROMSHORT(MIA_DISABLED))),
              MIA_DISABLED);

    EXPECT_TRUE(WinSendMsg(menu, MM_DELETEITEM, MPFROM2SHORT(2110, TRUE), 0));
    EXPECT_TRUE(WinSendMsg(menu, MM_DELETEITEM, MPFROM2SHORT(2118, TRUE), 0));
    EXPECT_FALSE(WinSendMsg(menu, MM_DELETEITEM, MPFROM2SHORT(2110, TRUE), 0)) << "gone already";
    EXPECT_FALSE(WinSendMsg(menu, MM_DELETEITEM, MPFROM2SHORT(2000, FALSE), 0)) << "a pull-down stays";
    EXPECT_FALSE(WinSendMsg(menu, MM_DELETEITEM, MPFROM2SHORT(2111, FALSE), 0))
        << "an item of a pull-down is not found without the submenus";
    // Eight less the two deleted; "Top" is still in front, so the resource's last entry sits at 5
    // instead of 4.
    ASSERT_EQ(action({0})->menu()->actions().size(), 6);
    EXPECT_EQ(action({0, 5})->text(), "&Continue\t^R");
    // A missing id answers 0, the same as an enabled item, so this query alone cannot tell whether
    // an item exists.
    EXPECT_EQ(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(2110, TRUE), MPFROMSHORT(MIA_DISABLED)), 0u);
}
