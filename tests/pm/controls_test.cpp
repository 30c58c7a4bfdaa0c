// The standard controls as a program sees them: the messages they answer and what they tell
// their owner, driven through real Qt widgets with QTest input.

#include "platform/pm/control_widgets.h"
#include "platform/pm/host.h"
#include "platform/pm/controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

// One message as the owner heard it, with mp1 split in two: the low half is the id, the high half
// the notification code. OwnerProc fills these, and the tests read them back through codes_from
// and its counters or compare a whole entry with the defaulted ==, which takes in mp2 as well.
struct notification {
    ULONG msg;
    USHORT id;
    USHORT code;
    MPARAM mp2;
    bool operator==(const notification&) const = default;
};

// Global because a window procedure is a plain function and can't reach the fixture. It outlives
// each test, so SetUp empties it once the owner is on screen, and tests clear it again before the
// input they measure.
std::vector<notification> heard;

MRESULT OwnerProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // Recording only listens: these messages still go on to the default procedure like the rest.
    if (msg == WM_CONTROL || msg == WM_COMMAND)
        heard.push_back({msg, SHORT1FROMMP(mp1), SHORT2FROMMP(mp1), mp2});
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Codes one control sent, in order of arrival. Matching on mp2 works for WM_CONTROL, where it
// holds the control's handle; WM_COMMAND carries its source there instead, so it is left out.
std::vector<USHORT> codes_from(HWND control)
{
    std::vector<USHORT> codes;
    for (const notification& n : heard)
        if (n.msg == WM_CONTROL && n.mp2 == static_cast<MPARAM>(control))
            codes.push_back(n.code);
    return codes;
}

long count_codes(HWND control, USHORT code)
{
    const std::vector<USHORT> codes = codes_from(control);
    return std::count(codes.begin(), codes.end(), code);
}

long count_changes(HWND control)
{
    return count_codes(control, SPBN_CHANGE);
}

// QApplication keeps a reference to argc and uses argv for its whole life, so these need static
// storage. The name is an array because argv wants writable characters.
int app_argc = 1;
char app_name[] = "controls_test";
char* app_argv[] = {app_name, nullptr};

class Controls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Qt has to be up before the first widget exists. The pointer isn't kept;
        // TearDownTestSuite deletes the object through qApp, after the queue and the anchor block
        // are gone.
        new QApplication(app_argc, app_argv);
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Owner", OwnerProc, 0, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
        delete qApp;
    }

    void SetUp() override
    {
        // A new owner for each test, so controls can't leak from one to the next: they are its
        // children and its destruction in TearDown ends them.
        owner = WinCreateWindow(HWND_DESKTOP, "Owner", nullptr, 0, 100, 100, 400, 200, NULLHANDLE,
                                NULLHANDLE, 1, nullptr, nullptr);
        ASSERT_NE(owner, NULLHANDLE);
        ASSERT_TRUE(WinShowWindow(owner, TRUE));
        // Simulated input and visibility checks need a window that is really on screen. A failed
        // ASSERT here skips the test body, but TearDown still runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pm::widget_of(owner)));
        heard.clear();
    }
    void TearDown() override { WinDestroyWindow(owner); }

    // Creates a visible child at 10,10 with the owner as both parent and owner, so its
    // notifications reach OwnerProc. The checks are EXPECT because ASSERT returns without a value
    // and can't be used in a function that returns a handle.
    HWND create(PSZ cls, ULONG style, ULONG id, LONG cx, LONG cy, PSZ text = nullptr,
                void* ctl_data = nullptr)
    {
        HWND hwnd = WinCreateWindow(owner, cls, text, WS_VISIBLE | style, 10, 10, cx, cy, owner,
                                    HWND_TOP, id, ctl_data, nullptr);
        EXPECT_NE(hwnd, NULLHANDLE);
        QWidget* w = pm::widget_of(hwnd);
        EXPECT_NE(w, nullptr);
        EXPECT_TRUE(w && w->isVisible());
        return hwnd;
    }

    // Returns the number and, through valid, the control's own answer to the query. The start
    // value -999 lies outside every range used here, so a query that wrote nothing would show up
    // as a wrong value.
    static LONG query(HWND spin, BOOL* valid = nullptr)
    {
        LONG value = -999;
        const BOOL ok = static_cast<BOOL>(
            WinSendMsg(spin, SPBM_QUERYVALUE, MPFROMP(&value), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID)));
        if (valid)
            *valid = ok;
        return value;
    }

    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
    HWND owner = NULLHANDLE;
};

constexpr ULONG spin_style = SPBS_MASTER | SPBS_JUSTRIGHT | SPBS_NUMERICONLY;

TEST_F(Controls, SpinLimitsAndValuesSetByTheProgram)
{
    struct row {
        const char* name;
        LONG upper, lower, value;
        BOOL limits_ok, value_ok;
        LONG expect;  // what the query reports afterwards
    };
    // The field starts each row at 5 within 1..10.
    const row rows[] = {
        {"value inside", 16, 1, 7, TRUE, TRUE, 7},
        {"value at upper limit", 16, 1, 16, TRUE, TRUE, 16},
        {"value above upper is refused", 16, 1, 17, TRUE, FALSE, 5},
        {"value below lower is refused", 16, 1, 0, TRUE, FALSE, 5},
        {"limits below the value clamp it", 3, 1, 3, TRUE, TRUE, 3},
        {"limits above the value clamp it up", 128, 100, 0, TRUE, FALSE, 100},
        {"upper below lower is refused", 1, 16, 0, FALSE, FALSE, 5},
        {"single value range", 4, 4, 4, TRUE, TRUE, 4},
    };
    // Each row gets a new control, so its limits don't carry over. For limits 100 to 128 the 5 is
    // raised to 100, the later 0 is refused, and the query gives 100. For upper 1 and lower 16 the
    // old 1 to 10 stays in force, so 0 is refused and 5 remains.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        HWND spin = create(WC_SPINBUTTON, spin_style, 1000, 40, 14);
        ASSERT_TRUE(WinSendMsg(spin, SPBM_SETLIMITS, MPFROMLONG(10), MPFROMLONG(1)));
        ASSERT_TRUE(WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(5), 0));
        EXPECT_EQ(WinSendMsg(spin, SPBM_SETLIMITS, MPFROMLONG(r.upper), MPFROMLONG(r.lower)),
                  r.limits_ok);
        EXPECT_EQ(WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(r.value), 0), r.value_ok);
        BOOL valid = FALSE;
        EXPECT_EQ(query(spin, &valid), r.expect);
        EXPECT_TRUE(valid);
        // Nothing the program does is reported as the user's change.
        EXPECT_EQ(count_changes(spin), 0);
        WinDestroyWindow(spin);
    }
}

struct paint_counter : QObject {
    int paints = 0;
    // Returning false lets the event go on to the widget, so counting doesn't stop the painting.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(Controls, AWmPaintSentToAControlRepaintsItAtOnce)
{
    for (PSZ cls : {WC_SPINBUTTON, WC_BUTTON, WC_STATIC}) {
        SCOPED_TRACE(cls);
        HWND control = create(cls, cls == WC_STATIC ? SS_TEXT : 0, 1000, 40, 14, "1");
        QWidget* widget = pm::widget_of(control);
        ASSERT_NE(widget, nullptr);
        paint_counter counter;
        widget->installEventFilter(&counter);
        // No event loop runs between the send and the count, so a repaint that was merely
        // scheduled would still leave the count at 0.
        EXPECT_EQ(WinSendMsg(control, WM_PAINT, 0, 0), 0u);
        EXPECT_EQ(counter.paints, 1);
        widget->removeEventFilter(&counter);
    }
}

TEST_F(Controls, ControlMessagesFromAnotherThreadAreRefused)
{
    HWND spin = create(WC_SPINBUTTON, spin_style, 1000, 40, 14);
    WinSendMsg(spin, SPBM_SETLIMITS, MPFROMLONG(16), MPFROMLONG(1));
    WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(3), 0);
    // Starts as TRUE so that a FALSE afterwards must have come from the call.
    MRESULT answer = TRUE;
    // Widgets belong to the loop thread; touching one from another would corrupt it.
    std::thread([&] { answer = WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(9), 0); }).join();
    EXPECT_EQ(answer, static_cast<MRESULT>(FALSE));
    EXPECT_EQ(query(spin), 3);
}

TEST_F(Controls, SpinReportsTheUsersStepsAndStopsAtItsLimits)
{
    HWND spin = create(WC_SPINBUTTON, spin_style, 1001, 36, 14);
    WinSendMsg(spin, SPBM_SETLIMITS, MPFROMLONG(16), MPFROMLONG(1));
    WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(15), 0);
    auto* field = pm::control_as<QSpinBox>(spin);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    heard.clear();

    QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(query(spin), 16);
    // The order matters as well as the content: the arrow first, then the change from 15 to 16,
    // then the end of the spin.
    const std::vector<USHORT> step = {SPBN_UPARROW, SPBN_CHANGE, SPBN_ENDSPIN};
    EXPECT_EQ(codes_from(spin), step);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().id, 1001);

    // At the upper limit a further step changes nothing and so reports no change.
    heard.clear();
    QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(query(spin), 16);
    EXPECT_EQ(count_changes(spin), 0);
}

TEST_F(Controls, SpinArrowsWorkAtTheHeightOfOneCharacter)
{
    HWND spin = create(WC_SPINBUTTON, spin_style, 1000, 24, 14);
    WinSendMsg(spin, SPBM_SETLIMITS, MPFROMLONG(16), MPFROMLONG(1));
    WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(8), 0);
    auto* field = pm::control_as<QSpinBox>(spin);
    ASSERT_NE(field, nullptr);
    // The style needs the field's real state, size and button symbols to give the rectangles it
    // draws and hit-tests. initFrom fills only what all widgets share, so the symbols are copied
    // by hand.
    QStyleOptionSpinBox opt;
    opt.initFrom(field);
    opt.rect = field->rect();
    opt.buttonSymbols = field->buttonSymbols();
    const QRect up = field->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxUp, field);
    const QRect down = field->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxDown, field);
    ASSERT_TRUE(field->rect().contains(up) && field->rect().contains(down));
    ASSERT_FALSE(up.intersects(down));

    QTest::mouseClick(field, Qt::LeftButton, {}, up.center());
    EXPECT_EQ(query(spin), 9);
    QTest::mouseClick(field, Qt::LeftButton, {}, down.center());
    QTest::mouseClick(field, Qt::LeftButton, {}, down.center());
    // One click up and two down go 8, 9, 8, 7, which makes three changes.
    EXPECT_EQ(query(spin), 7);
    EXPECT_EQ(count_changes(spin), 3);

    // Two digits fit the field beside the arrows without being cut.
    const QRect text = field->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, field);
    EXPECT_LE(field->fontMetrics().horizontalAdvance("16"), text.width());
}

TEST_F(Controls, SpinQueryOfTypedText)
{
    HWND spin = create(WC_SPINBUTTON, spin_style, 1000, 36, 14);
    WinSendMsg(spin, SPBM_SETLIMITS, MPFROMLONG(128), MPFROMLONG(1));
    WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(1), 0);
    auto* field = pm::control_as<QSpinBox>(spin);
    ASSERT_NE(field, nullptr);
    field->setFocus();

    struct row {
        const char* name;
        const char* typed;  // after clearing the field
        BOOL valid;
        LONG expect;
    };
    // The rows share one field and build on each other: the two invalid entries fall back on the
    // 100 typed first. For 999 the field takes 9 and then 99, but a third 9 would exceed 128 and
    // is dropped, leaving a valid 99.
    const row rows[] = {
        {"a number within the limits", "100", TRUE, 100},
        {"an empty field keeps the last valid value", "", FALSE, 100},
        {"zero is below the limits", "0", FALSE, 100},
        {"digits beyond the upper limit are not taken", "999", TRUE, 99},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The spin box's inner line edit holds the text. Selecting it all lets one Backspace empty
        // the field, whatever the row before left there.
        field->findChild<QLineEdit*>()->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, r.typed);
        BOOL valid = FALSE;
        const LONG value = query(spin, &valid);
        EXPECT_EQ(valid, r.valid);
        EXPECT_EQ(value, r.expect);
        EXPECT_GE(value, 1);
        EXPECT_LE(value, 128);
    }
}

TEST_F(Controls, SliderArmByIncrement)
{
    // With 128 increments the arm positions run from 0 to 127, which is why 128 is refused below.
    SLDCDATA data{sizeof(SLDCDATA), 128, 0, 0, 0};
    HWND slider = create(WC_SLIDER, SLS_HORIZONTAL | SLS_RIBBONSTRIP | SLS_BUTTONSLEFT | SLS_SNAPTOINCREMENT,
                         1401, 300, 28, nullptr, &data);
    const MPARAM arm = MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE);
    struct row {
        const char* name;
        SHORT set;
        BOOL ok;
        ULONG expect;
    };
    // One slider serves all rows, so the 64 expected after both refusals is the position set by
    // the middle row.
    const row rows[] = {
        {"left end", 0, TRUE, 0},
        {"right end", 127, TRUE, 127},
        {"middle", 64, TRUE, 64},
        {"beyond the last increment is refused", 128, FALSE, 64},
        {"negative is refused", -1, FALSE, 64},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The cast sends -1 as 65535 in the low half of the parameter. Read as signed or unsigned,
        // it lies outside 0 to 127.
        EXPECT_EQ(WinSendMsg(slider, SLM_SETSLIDERINFO, arm, MPFROMSHORT(static_cast<USHORT>(r.set))), r.ok);
        EXPECT_EQ(WinSendMsg(slider, SLM_QUERYSLIDERINFO, arm, 0), r.expect);
    }
    EXPECT_EQ(count_codes(slider, SLN_CHANGE), 0);

    // The user: the keyboard's End, then the left of the two arrow buttons at the left end.
    QWidget* widget = pm::widget_of(slider);
    auto* qslider = widget->findChild<QSlider*>();
    ASSERT_NE(qslider, nullptr);
    qslider->setFocus();
    QTest::keyClick(qslider, Qt::Key_End);
    EXPECT_EQ(WinSendMsg(slider, SLM_QUERYSLIDERINFO, arm, 0), 127u);
    const auto buttons = widget->findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 2);
    // findChildren promises nothing about position on screen, so the left button is found by
    // comparing x.
    QToolButton* less = buttons[0]->x() < buttons[1]->x() ? buttons[0] : buttons[1];
    EXPECT_LT(less->geometry().right(), qslider->geometry().left());
    QTest::mouseClick(less, Qt::LeftButton);
    EXPECT_EQ(WinSendMsg(slider, SLM_QUERYSLIDERINFO, arm, 0), 126u);
    // End moved the arm from 64 to 127 and the button from 127 to 126, one report each. The
    // program's own settings above added none.
    EXPECT_EQ(count_codes(slider, SLN_CHANGE), 2);
}

TEST_F(Controls, CheckBoxStateAndNotification)
{
    HWND box = create(WC_BUTTON, BS_AUTOCHECKBOX, 1406, 200, 16, "Program Change");
    EXPECT_EQ(WinSendMsg(box, BM_QUERYCHECK, 0, 0), 0u);
    EXPECT_EQ(WinSendMsg(box, BM_SETCHECK, MPFROMSHORT(1), 0), 0u);  // the previous state
    EXPECT_EQ(WinSendMsg(box, BM_QUERYCHECK, 0, 0), 1u);
    EXPECT_EQ(WinSendMsg(box, BM_SETCHECK, MPFROMSHORT(1), 0), 1u);
    EXPECT_TRUE(heard.empty());

    // A click on the box itself (its left end: the text beyond it is no hit area).
    auto* qbox = pm::control_as<QCheckBox>(box);
    ASSERT_NE(qbox, nullptr);
    QTest::mouseClick(qbox, Qt::LeftButton, {}, QPoint(6, qbox->height() / 2));
    // The box was checked by the program, so the click toggles it from 1 to 0.
    EXPECT_EQ(WinSendMsg(box, BM_QUERYCHECK, 0, 0), 0u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (notification{WM_CONTROL, 1406, BN_CLICKED, static_cast<MPARAM>(box)}));
}

TEST_F(Controls, PushButtonPostsItsCommand)
{
    HWND ok = create(WC_BUTTON, BS_PUSHBUTTON | BS_DEFAULT, 1, 80, 28, "~Ok");
    auto* button = pm::control_as<QPushButton>(ok);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isDefault());
    // The ~ that marks the mnemonic in the program's text becomes Qt's &.
    EXPECT_EQ(button->text(), "&Ok");
    QTest::mouseClick(button, Qt::LeftButton);
    // Posted, not sent: the owner hears it from the queue.
    EXPECT_TRUE(heard.empty());
    QMSG qmsg;
    // WinGetMsg takes the posted command off the queue, and dispatching it is what finally calls
    // OwnerProc.
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, 0, 0, 0));
    WinDispatchMsg(hab, &qmsg);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (notification{WM_COMMAND, 1, 0, MPFROM2SHORT(CMDSRC_PUSHBUTTON, 0)}));
}

}  // namespace
