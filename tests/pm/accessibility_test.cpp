// What assistive technology learns of a window that paints itself, read through Qt's own
// accessibility interface as a screen reader's bridge reads it: the window's role, name and
// parts from its answers to WM_QUERYACCESSIBLE, each part's rectangle on the screen, its
// state as the window tells it now, and the events the window's changes send.
#include "platform/pm/controls.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QWidget>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr PSZ BOARD = "Board";  // answers with three buttons
constexpr PSZ PLAIN = "Plain";  // leaves the question to the default
constexpr LONG BOARD_CX = 90;
constexpr LONG BOARD_CY = 40;
constexpr LONG PARTS = 3;
const char* const names[PARTS] = {"one", "two", "three"};

ULONG pressed = 0;      // bit p - 1: part p is pressed
LONG focusPart = 0;     // the part the board's keys act on

RECTL PartRect(LONG part)
{
    // Three 30-pixel columns, the lower half of the window only.
    return RECTL{(part - 1) * 30, 0, part * 30, BOARD_CY / 2};
}

// Here part 3 reaches over the left end of part 1 too, where only the board can tell it is seen.
constexpr LONG OVERLAP_CX = 6;

MRESULT BoardWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_QUERYACCESSIBLEPART)
        return SHORT1FROMMPS(mp1) < OVERLAP_CX && SHORT2FROMMPS(mp1) < BOARD_CY / 2 ? 3 : 0;
    if (msg != WM_QUERYACCESSIBLE)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    auto* info = static_cast<ACCESSIBLEINFO*>(PVOIDFROMMP(mp2));
    const LONG part = static_cast<LONG>(LONGFROMMP(mp1));
    if (part == 0) {
        info->role = ACR_GROUPING;
        info->cParts = PARTS;
        std::strcpy(info->szName, "Board");
        std::strcpy(info->szDescription, "three buttons");
        return TRUE;
    }
    if (part > PARTS)
        return FALSE;
    info->role = ACR_BUTTON;
    info->rcl = PartRect(part);
    info->state = ACS_FOCUSABLE | ((pressed >> (part - 1)) & 1 ? ACS_PRESSED : 0) |
                  (part == focusPart && WinQueryFocus(HWND_DESKTOP) == hwnd ? ACS_FOCUSED : 0);
    std::strcpy(info->szName, names[part - 1]);
    std::strcpy(info->szValue, (pressed >> (part - 1)) & 1 ? "down" : "up");
    return TRUE;
}

MRESULT PlainWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The events of the windows' parts; Qt's own of its widgets are left out.
struct seen_event {
    QAccessible::Event type;
    int child;  // index in its window
    bool pressed_changed;
};
std::vector<seen_event> events;

void Record(QAccessibleEvent* event)
{
    QAccessibleInterface* iface = event->accessibleInterface();
    if (!iface || iface->object() || !iface->parent())
        return;
    seen_event e{event->type(), iface->parent()->indexOfChild(iface), false};
    if (event->type() == QAccessible::StateChanged)
        e.pressed_changed = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().pressed;
    events.push_back(e);
}

class Accessibility : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, BOARD, BoardWndProc, 0, 0);
        WinRegisterClass(hab, PLAIN, PlainWndProc, 0, 0);
        // What the desktop's bridge does once a screen reader asks: events are sent from
        // then on, here to the test.
        QAccessible::installUpdateHandler(Record);
        QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
        ASSERT_NE(platform, nullptr);
        platform->setActive(true);
    }
    static void TearDownTestSuite()
    {
        QAccessible::installUpdateHandler(nullptr);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        pressed = 0;
        focusPart = 0;
        events.clear();
        ULONG fcf = FCF_TITLEBAR | FCF_SIZEBORDER;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, PLAIN, "Access", 0, 0, 1, &client);
        ASSERT_NE(frame, NULLHANDLE);
        board = WinCreateWindow(client, BOARD, "", WS_VISIBLE, 10, 10, BOARD_CX, BOARD_CY, client, HWND_TOP, 7,
                                nullptr, nullptr);
        ASSERT_NE(board, NULLHANDLE);
        label = WinCreateWindow(board, WC_STATIC, "Label", WS_VISIBLE | SS_TEXT, 0, 25, 60, 15, board, HWND_TOP, 8,
                                nullptr, nullptr);
        ASSERT_NE(label, NULLHANDLE);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 50, 50, 200, 150, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pm::widget_of(frame)));
    }
    void TearDown() override { WinDestroyWindow(frame); }

    static QAccessibleInterface* Of(HWND hwnd) { return QAccessible::queryAccessibleInterface(pm::widget_of(hwnd)); }

    static inline HAB hab = NULLHANDLE;
    static inline HMQ hmq = NULLHANDLE;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    HWND board = NULLHANDLE;
    HWND label = NULLHANDLE;
};

TEST_F(Accessibility, AWindowThatAnswersIsAControlWithItsPartsBeforeItsChildren)
{
    QAccessibleInterface* iface = Of(board);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Grouping);
    EXPECT_EQ(iface->text(QAccessible::Name).toStdString(), "Board");
    EXPECT_EQ(iface->text(QAccessible::Description).toStdString(), "three buttons");
    ASSERT_EQ(iface->childCount(), PARTS + 1);
    QWidget* widget = pm::widget_of(board);
    for (LONG p = 1; p <= PARTS; ++p) {
        SCOPED_TRACE(p);
        QAccessibleInterface* part = iface->child(p - 1);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part, iface->child(p - 1)) << "a part keeps its interface";
        EXPECT_EQ(part->role(), QAccessible::Button);
        EXPECT_EQ(part->text(QAccessible::Name).toStdString(), names[p - 1]);
        EXPECT_EQ(part->parent(), iface);
        EXPECT_EQ(iface->indexOfChild(part), p - 1);
        // The rectangle on the screen: lower-left coordinates of the window, flipped.
        const RECTL r = PartRect(p);
        const QRect expected(widget->mapToGlobal(QPoint(r.xLeft, BOARD_CY - r.yTop)),
                             QSize(r.xRight - r.xLeft, r.yTop - r.yBottom));
        EXPECT_EQ(part->rect(), expected);
        EXPECT_EQ(iface->childAt(expected.center().x(), expected.center().y()), part);
        EXPECT_TRUE(part->state().focusable);
        EXPECT_FALSE(part->state().pressed);
    }
    // Where the window says another part is seen, that one is found.
    const QPoint over = widget->mapToGlobal(QPoint(OVERLAP_CX / 2, BOARD_CY - 2));
    EXPECT_EQ(iface->childAt(over.x(), over.y()), iface->child(2));
    // The child window comes after the parts, as Qt describes it.
    QAccessibleInterface* child = iface->child(PARTS);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->object(), pm::widget_of(label));
    EXPECT_EQ(iface->indexOfChild(child), PARTS);
    const QPoint on_label = widget->mapToGlobal(QPoint(5, 5));
    EXPECT_EQ(iface->childAt(on_label.x(), on_label.y()), child);
    EXPECT_EQ(iface->child(PARTS + 1), nullptr);
}

TEST_F(Accessibility, AWindowThatDoesNotAnswerIsAPlainArea)
{
    QAccessibleInterface* iface = Of(client);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Client);
    EXPECT_TRUE(iface->text(QAccessible::Name).isEmpty());
    ASSERT_EQ(iface->childCount(), 1) << "its only child is the board";
    EXPECT_EQ(iface->child(0)->object(), pm::widget_of(board));
}

TEST_F(Accessibility, APartsStateIsTheWindowsAnswerNowAndItsChangesAreHeard)
{
    QAccessibleInterface* two = Of(board)->child(1);
    ASSERT_NE(two, nullptr);
    pressed = 0b010;
    EXPECT_TRUE(two->state().pressed);
    EXPECT_EQ(two->text(QAccessible::Value).toStdString(), "down");
    EXPECT_FALSE(Of(board)->child(0)->state().pressed);
    pm::accessible_changed(board, 2, pm::ACN_STATE);
    pm::accessible_changed(board, 2, pm::ACN_VALUE);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, QAccessible::StateChanged);
    EXPECT_EQ(events[0].child, 1);
    EXPECT_TRUE(events[0].pressed_changed);
    EXPECT_EQ(events[1].type, QAccessible::ValueChanged);
    EXPECT_EQ(events[1].child, 1);
    // A part beyond the window's count has nothing to tell.
    pm::accessible_changed(board, PARTS + 1, pm::ACN_STATE);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(Accessibility, TheFocusedPartIsTheFocusChildWhileTheWindowHasTheFocus)
{
    focusPart = 3;
    QAccessibleInterface* iface = Of(board);
    EXPECT_EQ(iface->focusChild(), nullptr) << "the window has no focus yet";
    pm::accessible_changed(board, 3, pm::ACN_FOCUS);
    EXPECT_TRUE(events.empty()) << "a focus event without the focus";
    WinSetActiveWindow(HWND_DESKTOP, frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(pm::widget_of(frame)));
    ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, board));
    ASSERT_TRUE(QTest::qWaitFor([&] { return WinQueryFocus(HWND_DESKTOP) == board; }, 5000));
    EXPECT_EQ(iface->focusChild(), iface->child(2));
    EXPECT_TRUE(iface->child(2)->state().focused);
    EXPECT_FALSE(iface->child(0)->state().focused);
    events.clear();
    pm::accessible_changed(board, 3, pm::ACN_FOCUS);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, QAccessible::Focus);
    EXPECT_EQ(events.back().child, 2);
}

}  // namespace
