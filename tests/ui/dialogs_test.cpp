// The Key Velocity, Filters and About dialogs from the program's own templates, run modal
// over a frame with the real profile file behind them.
#include "midi/decoder.h"
#include "midi/playback_state.h"
#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "resources/resource_ids.h"
#include "tests/pm/modal_driver.h"
#include "ui/app.h"
#include "ui/placement.h"
#include "ui/settings.h"
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Drives the dialogs while they are modal: each test hands run a step, which acts on the open
// dialog while WinDlgBox blocks, and afterwards checks the result, the program's globals and the
// profile. One anchor block and message queue serve the suite; each test gets a new frame and
// starts from a deleted ini file. A step has to close its dialog itself, by a button, Escape or
// the widget's close, because run returns only when WinDlgBox does. What a step reads leaves it
// through captured locals, mostly checked once the dialog is gone.
MRESULT OwnerWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The fixture assigns the program's own globals, hini, hwndFrame, keyVelocity and filterFlags,
// rather than copies, because the dialog procedures under test work on them.
class Dialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The anchor block comes first, then the queue, then the class: WinCreateMsgQueue and
        // WinRegisterClass both take hab, and no window can be made before the queue exists.
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "DialogOwner", OwnerWndProc, 0, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        path = std::string(std::getenv("TEST_TMPDIR")) + "/dialogs.ini";
        // All tests use the same file name, so an earlier test's keys have to go before the
        // profile is opened. Two tests depend on it: they expect no filter key after Cancel and no
        // placement right after opening.
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
        ASSERT_NE(hini, NULLHANDLE);
        ULONG fcf = FCF_TITLEBAR;
        HWND client = NULLHANDLE;
        hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "DialogOwner", "Owner", 0, 0,
                                       ID_MAINWINDOW, &client);
        ASSERT_NE(hwndFrame, NULLHANDLE);
        // FCF_TITLEBAR alone asks for no shell position, so the frame gets its place and size
        // here.
        WinSetWindowPos(hwndFrame, HWND_TOP, 50, 50, 400, 300, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        // Known values for each test, so that a velocity or filter bits left by the previous one
        // cannot decide a result.
        keyVelocity = 127;
        filterFlags.store(0);
    }
    void TearDown() override
    {
        WinDestroyWindow(hwndFrame);
        hwndFrame = NULLHANDLE;
        PrfCloseProfile(hini);
        hini = NULLHANDLE;
    }

    // Runs the dialog of template id with step acting on it while it is up; the result of
    // WinDlgBox.
    static ULONG run(PFNWP proc, ULONG id, const std::function<void(HWND, QWidget*)>& step)
    {
        // Armed before WinDlgBox, which does not return while the dialog is up. The step waits
        // until the dialog is active, since keys and focus checks mean little before that.
        when_modal([step](QWidget* modal) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(modal));
            step(pm::window_of(modal), modal);
        });
        return WinDlgBox(HWND_DESKTOP, hwndFrame, proc, 0, id, nullptr);
    }

    // Clicks near the left end, where a check box's mark and text are.
    static void press(HWND dlg, ULONG id)
    {
        // The x is 8, or the middle of a control narrower than 16 pixels: one 80 wide is clicked
        // at 8, one 10 wide at 5. A check box can be much wider than its text, so its centre might
        // miss both mark and text.
        QWidget* w = pm::widget_of(WinWindowFromID(dlg, id));
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(std::min(8, w->width() / 2), w->height() / 2));
    }

    // The dialog's lower-left corner in desktop coordinates, where y grows upwards. Placement's x
    // and y are compared with exactly this point.
    static POINTL corner(HWND dlg)
    {
        POINTL p{0, 0};
        WinMapWindowPoints(dlg, HWND_DESKTOP, &p, 1);
        return p;
    }

    // The value stored under key, if any.
    template <typename T>
    static std::optional<T> stored(PSZ key)
    {
        T value{};
        // Goes in as the room in value and comes back as the number of bytes read, which is why it
        // is checked below: a shorter entry would leave part of value at zero and could pass for a
        // real one.
        ULONG size = sizeof value;
        if (!PrfQueryProfileData(hini, PROFILE_APP, key, &value, &size))
            return std::nullopt;
        EXPECT_EQ(size, sizeof value) << key;
        return value;
    }

    static inline HAB hab = NULLHANDLE;
    static inline HMQ hmq = NULLHANDLE;
    std::string path;
};

// The arm's position in ticks. SMA_INCREMENTVALUE asks for ticks instead of pixels, and the
// position is the low 16 bits of the reply, so the pointer-sized MRESULT is cut down to a USHORT.
// A tick is a velocity: the tests compare the two directly.
USHORT slider_arm(HWND dlg)
{
    return static_cast<USHORT>(reinterpret_cast<uintptr_t>(
        WinSendDlgItemMsg(dlg, IDC_VELOCITY_SLIDER, SLM_QUERYSLIDERINFO,
                          MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), 0)));
}

// Each row opens the dialog anew, moves the slider with one key and leaves in one way. Row "one
// step left" goes from 64 to 63 and OK stores 63; row "cancel" sends the arm to 0, yet the
// velocity stays 64 and the profile keeps the sentinel.
TEST_F(Dialogs, VelocityOkTakesTheSliderAndStoresItCancelKeepsEverything)
{
    // The last three must behave alike: result 0, velocity and profile untouched.
    enum class close { ok, cancel, escape, system_close };
    struct row {
        const char* name;
        int32_t before;
        Qt::Key key;  // typed on the slider
        close how;
        int32_t after;
    };
    const row rows[] = {
        {"left end", 100, Qt::Key_Home, close::ok, 0},
        {"right end", 5, Qt::Key_End, close::ok, 127},
        {"one step left", 64, Qt::Key_Left, close::ok, 63},
        {"cancel", 64, Qt::Key_Home, close::cancel, 64},
        {"escape", 64, Qt::Key_End, close::escape, 64},
        {"the title bar's Close", 64, Qt::Key_Home, close::system_close, 64},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keyVelocity = r.before;
        // 77 is neither a starting nor a final velocity in the table, so finding it afterwards
        // proves that nothing was written, and finding another value proves that OK wrote.
        const int32_t sentinel = 77;
        PrfWriteProfileData(hini, PROFILE_APP, KEY_VELOCITY, const_cast<int32_t*>(&sentinel), sizeof sentinel);
        // No tick has this value, so a step that never ran fails the comparison with the starting
        // velocity.
        USHORT armAtOpen = 0xFFFF;
        bool sliderFocused = false;
        bool readyWhileOpen = false;
        const ULONG result = run(VelocityDlgProc, IDD_VELOCITY, [&](HWND dlg, QWidget* modal) {
            // Has to be read inside the step: the flag is expected to be set only while the dialog
            // is up, and is checked to be clear after it.
            readyWhileOpen = velocityDlgReady;
            armAtOpen = slider_arm(dlg);
            QWidget* slider = pm::widget_of(WinWindowFromID(dlg, IDC_VELOCITY_SLIDER));
            // The window system hands the focus over once the dialog is active: wait for it.
            sliderFocused = QTest::qWaitFor([slider] {
                // The slider control may hold the focus itself or through a widget inside it; both
                // count.
                QWidget* focus = QApplication::focusWidget();
                return focus != nullptr && (focus == slider || slider->isAncestorOf(focus));
            }, 5000);
            // QTest sends the key straight to the widget it is given, so it must be the inner one
            // that handles keys where the control has a focus proxy.
            QTest::keyClick(slider->focusProxy() ? slider->focusProxy() : slider, r.key);
            if (r.how == close::ok)
                press(dlg, DID_OK);
            else if (r.how == close::cancel)
                press(dlg, DID_CANCEL);
            else if (r.how == close::escape)
                QTest::keyClick(slider->focusProxy() ? slider->focusProxy() : slider, Qt::Key_Escape);
            else
                modal->close();
        });
        EXPECT_EQ(armAtOpen, r.before) << "the arm starts at the current velocity";
        EXPECT_TRUE(sliderFocused) << "the focus starts on the slider";
        // Every way out but OK gives 0 here, unlike the About dialog, where Escape gives
        // DID_CANCEL.
        EXPECT_EQ(result, r.how == close::ok ? 1u : 0u);
        EXPECT_TRUE(readyWhileOpen);
        EXPECT_FALSE(velocityDlgReady) << "moves after the close would be stored";
        EXPECT_EQ(keyVelocity, r.after);
        EXPECT_EQ(stored<int32_t>(KEY_VELOCITY), r.how == close::ok ? r.after : sentinel);
    }
}

// The text a window shows.
std::string window_text(HWND hwnd)
{
    char text[32] = "";
    WinQueryWindowText(hwnd, sizeof text, text);
    return text;
}

// The rows act on one open dialog in turn, so each starts where the last one ended: 100, then 99,
// 127, 0, 16 and 17. Moving or dropping a row changes what the later ones must show.
TEST_F(Dialogs, VelocityValueFollowsTheSlider)
{
    keyVelocity = 100;
    struct row {
        const char* name;
        std::function<void(QWidget* slider)> act;
        std::string shown;
    };
    // Makes an action from a key, so the table can name the key and leave the typing for when the
    // dialog is up.
    const auto key = [](Qt::Key k) { return [k](QWidget* slider) { QTest::keyClick(slider, k); }; };
    const row rows[] = {
        {"one step left", key(Qt::Key_Left), "99"},
        {"the right end", key(Qt::Key_End), "127"},
        {"the left end", key(Qt::Key_Home), "0"},
        {"a page to the right", key(Qt::Key_PageUp), "16"},
        {"the slider's own right arrow",
         [](QWidget* slider) {
             // The arrow buttons sit at the left end, the right-pointing one second.
             QWidget* control = slider->parentWidget();
             // The arrow buttons have no ids to ask for, so they are found as the control's
             // visible child widgets other than the slider.
             std::vector<QWidget*> arrows;
             for (QWidget* child : control->findChildren<QWidget*>())
                 if (child != slider && child->isVisible())
                     arrows.push_back(child);
             // findChildren promises no order by place; sorting by x makes index 1 the
             // right-pointing button.
             std::sort(arrows.begin(), arrows.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
             ASSERT_EQ(arrows.size(), 2u);
             QTest::mouseClick(arrows[1], Qt::LeftButton);
         },
         "17"},
    };
    std::string atOpen;
    // One entry for each row, the window text and the label's own text joined by " / ", so a label
    // that lags behind the text the window system knows is caught too.
    std::vector<std::string> shown;
    // All but the last are mapped into the dialog's coordinates, so they can be compared, and are
    // taken while the widgets still exist.
    QRect value, slider, buttons, dialog;
    run(VelocityDlgProc, IDD_VELOCITY, [&](HWND dlg, QWidget* modal) {
        const HWND text = WinWindowFromID(dlg, IDC_VELOCITY_VALUE);
        ASSERT_NE(text, NULLHANDLE);
        atOpen = window_text(text);
        QWidget* label = pm::widget_of(text);
        QWidget* control = pm::widget_of(WinWindowFromID(dlg, IDC_VELOCITY_SLIDER));
        ASSERT_TRUE(label->isVisible());
        value = QRect(label->mapTo(modal, QPoint(0, 0)), label->size());
        slider = QRect(control->mapTo(modal, QPoint(0, 0)), control->size());
        QWidget* ok = pm::widget_of(WinWindowFromID(dlg, DID_OK));
        buttons = QRect(ok->mapTo(modal, QPoint(0, 0)), ok->size());
        dialog = modal->rect();
        // The arrow row looks for its buttons under this widget's parent, so it has to be the
        // slider inside the control, not the control.
        QWidget* focus = control->focusProxy() ? control->focusProxy() : control;
        for (const row& r : rows) {
            r.act(focus);
            shown.push_back(window_text(text) + " / " + qobject_cast<QLabel*>(label)->text().toStdString());
        }
        // The arm stands at 17 by now; leaving by Cancel lets the test check that following the
        // slider changed only the text and not keyVelocity.
        press(dlg, DID_CANCEL);
    });
    EXPECT_EQ(atOpen, "100") << "the velocity the dialog opens with";
    // Has to hold before the loop, which uses one index for both lists.
    ASSERT_EQ(shown.size(), std::size(rows));
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown[i], rows[i].shown + " / " + rows[i].shown) << rows[i].name;
    // Above the slider, inside the dialog, over none of the template's controls.
    EXPECT_TRUE(dialog.contains(value)) << value.y() << " in a dialog " << dialog.height() << " high";
    // Qt's y grows downwards, so a smaller bottom means above.
    EXPECT_LE(value.bottom(), slider.top());
    EXPECT_FALSE(value.intersects(buttons));
    EXPECT_GE(value.height(), QFontMetrics(QApplication::font()).height()) << "one line of text fits";
    EXPECT_EQ(keyVelocity, 100) << "Cancel keeps the velocity";
}

// Opens with two filter bits set among bits the dialog does not know, changes three boxes and
// presses OK. The result must carry the clicked boxes, the unclicked ones and the unknown bits:
// 0xA580 has bits 7, 8, 10, 13 and 15 set, and all five must survive.
TEST_F(Dialogs, FiltersShowTheBitsAndOkStoresTheBoxesKeepingTheOtherBits)
{
    // Bits 7..15 mean nothing to the dialog: OK keeps them as they are.
    const uint16_t before = 0xA580 | FILTER_PROGRAM_CHANGE | FILTER_PITCH_BEND;
    filterFlags.store(before);
    struct box {
        ULONG id;
        uint16_t bit;
    };
    const box boxes[] = {
        {IDC_FILTER_PROGRAM_CHANGE, FILTER_PROGRAM_CHANGE}, {IDC_FILTER_KEYBOARD_PROGRAM, FILTER_KEYBOARD_PROGRAM},
        {IDC_FILTER_SYSEX, FILTER_SYSEX},                   {IDC_FILTER_KEY_PRESSURE, FILTER_KEY_PRESSURE},
        {IDC_FILTER_CONTROLLER, FILTER_CONTROLLER},         {IDC_FILTER_PITCH_BEND, FILTER_PITCH_BEND},
        {IDC_FILTER_CHANNEL_PRESSURE, FILTER_CHANNEL_PRESSURE},
    };
    // Rebuilt from the boxes' check marks, one bit for each ticked box, to be compared with the
    // low seven bits of before.
    uint16_t shown = 0;
    HWND focusAtOpen = NULLHANDLE, programBox = NULLHANDLE;
    const ULONG result = run(FiltersDlgProc, IDD_FILTERS, [&](HWND dlg, QWidget*) {
        for (const box& b : boxes)
            if (WinSendDlgItemMsg(dlg, b.id, BM_QUERYCHECK, 0, 0))
                shown |= b.bit;
        // Asked before the first click, because clicking a box moves the focus to it.
        focusAtOpen = WinQueryFocus(HWND_DESKTOP);
        programBox = WinWindowFromID(dlg, IDC_FILTER_PROGRAM_CHANGE);
        // Untick Program Change, tick From keyboard and Pressure, by clicking as a user does.
        press(dlg, IDC_FILTER_PROGRAM_CHANGE);
        press(dlg, IDC_FILTER_KEYBOARD_PROGRAM);
        press(dlg, IDC_FILTER_KEY_PRESSURE);
        press(dlg, DID_OK);
    });
    EXPECT_EQ(shown, before & 0x7F) << "each box starts from its bit";
    EXPECT_EQ(focusAtOpen, programBox);
    EXPECT_EQ(result, 1u);
    // Program Change was ticked and is now off, From keyboard and Pressure are now on, and Pitch
    // Bend was never clicked and so stays on.
    const uint16_t want = 0xA580 | FILTER_KEYBOARD_PROGRAM | FILTER_KEY_PRESSURE | FILTER_PITCH_BEND;
    EXPECT_EQ(filterFlags.load(), want);
    EXPECT_EQ(stored<uint16_t>(KEY_FILTER), want);
}

TEST_F(Dialogs, FiltersCancelAndEscapeChangeNothing)
{
    // A window manager can close the Filters dialog although it has no system menu.
    for (const int how : {0, 1, 2}) {
        SCOPED_TRACE(how == 0 ? "cancel" : how == 1 ? "escape" : "window manager's close");
        // One bit the dialog shows and one it does not, so a cancelled dialog that rewrote either
        // would be noticed.
        filterFlags.store(FILTER_CONTROLLER | 0x0100);
        const ULONG result = run(FiltersDlgProc, IDD_FILTERS, [&](HWND dlg, QWidget* modal) {
            // Two clicks in opposite directions, Controller off and SysEx on, make sure there is a
            // change for the close to discard.
            press(dlg, IDC_FILTER_CONTROLLER);
            press(dlg, IDC_FILTER_SYSEX);
            if (how == 1)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            else if (how == 0)
                press(dlg, DID_CANCEL);
            else
                modal->close();
        });
        EXPECT_EQ(result, 0u);
        EXPECT_FALSE(filtersDlgReady);
        EXPECT_EQ(filterFlags.load(), FILTER_CONTROLLER | 0x0100);
        // SetUp began with no profile file and nothing here writes this key, so its mere presence
        // would mean that the dialog stored something.
        EXPECT_FALSE(stored<uint16_t>(KEY_FILTER).has_value());
    }
}

// What sets apart the dialogs that remember their place: procedure, template, and the profile key
// holding their Placement. The placement tests run once for each entry, so another such dialog is
// covered by adding a row.
struct positioned {
    const char* name;
    PFNWP proc;
    ULONG id;
    PSZ key;
};
const positioned positionedDialogs[] = {
    {"velocity", VelocityDlgProc, IDD_VELOCITY, KEY_VELOCITY_DLG},
    {"filters", FiltersDlgProc, IDD_FILTERS, KEY_FILTERS_DLG},
};

// Moves each dialog, leaves by Escape and expects the new place in the profile, then opens it
// again to see that it comes up there.
TEST_F(Dialogs, AMovedDialogIsStoredAtOnceEvenWhenCancelledAndReopensThere)
{
    for (const positioned& d : positionedDialogs) {
        SCOPED_TRACE(d.name);
        POINTL opened{}, moved{};
        LONG cx = 0, cy = 0;
        std::optional<Placement> afterOpening;
        run(d.proc, d.id, [&](HWND dlg, QWidget* modal) {
            opened = corner(dlg);
            // Lets events still pending from the opening be handled, so a placement stored late by
            // the opening itself would be seen.
            QTest::qWait(0);
            afterOpening = stored<Placement>(d.key);
            // Different offsets for x and y show up a swap of the two. Only SWP_MOVE is given, so
            // the zero sizes are ignored.
            WinSetWindowPos(dlg, HWND_TOP, opened.x + 31, opened.y + 17, 0, 0, SWP_MOVE);
            moved = corner(dlg);
            // A window's own rectangle starts at 0, 0, so its right and top edges are the width
            // and height that Placement should hold.
            RECTL r{};
            WinQueryWindowRect(dlg, &r);
            cx = r.xRight;
            cy = r.yTop;
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : modal, Qt::Key_Escape);
        });
        EXPECT_FALSE(afterOpening.has_value()) << "the placement at opening is not stored";
        EXPECT_EQ(moved.x, opened.x + 31);
        EXPECT_EQ(moved.y, opened.y + 17);
        const std::optional<Placement> p = stored<Placement>(d.key);
        ASSERT_TRUE(p.has_value()) << "a move is stored although the dialog was cancelled";
        EXPECT_EQ(p->x, moved.x);
        EXPECT_EQ(p->y, moved.y);
        EXPECT_EQ(p->cx, cx);
        EXPECT_EQ(p->cy, cy);
        EXPECT_GT(cx, 0);
        EXPECT_GT(cy, 0);

        // Reopened, it is where it was left; a move after the close is not stored.
        POINTL reopened{};
        run(d.proc, d.id, [&](HWND dlg, QWidget*) {
            reopened = corner(dlg);
            press(dlg, DID_OK);
        });
        EXPECT_EQ(reopened.x, moved.x);
        EXPECT_EQ(reopened.y, moved.y);
        // Closing by OK without a move must leave the stored place alone.
        EXPECT_EQ(stored<Placement>(d.key)->x, moved.x);
    }
}

// Stores a placement, opens the dialog and sees where it lands: a useless one must give the
// template's position.
TEST_F(Dialogs, AStoredPositionNobodyCouldReachIsIgnored)
{
    RECTL screen{};
    WinQueryWindowRect(HWND_DESKTOP, &screen);
    struct row {
        const char* name;
        Placement placement;
    };
    // With y growing upwards, a window at y = -500 and 200 high ends at -300, below the screen's
    // lower edge; one at x = -1000 and 300 wide ends at -700, left of it. The last two rows lie on
    // the screen but have no usable size.
    const row rows[] = {
        {"right of the screen", {screen.xRight + 10, 100, 300, 200}},
        {"below the screen", {100, -500, 300, 200}},
        {"left of and above it", {-1000, screen.yTop + 50, 300, 200}},
        {"zero width", {100, 100, 0, 200}},
        {"negative height", {100, 100, 300, -5}},
    };
    for (const positioned& d : positionedDialogs) {
        // Where the template puts it.
        POINTL templated{};
        // Measured with no placement stored yet, instead of written down as numbers, so a change
        // to the template does not break the test.
        run(d.proc, d.id, [&](HWND dlg, QWidget*) {
            templated = corner(dlg);
            press(dlg, DID_CANCEL);
        });
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(d.name) + ": " + r.name);
            PrfWriteProfileData(hini, PROFILE_APP, d.key, const_cast<Placement*>(&r.placement), sizeof r.placement);
            POINTL at{};
            run(d.proc, d.id, [&](HWND dlg, QWidget*) {
                at = corner(dlg);
                press(dlg, DID_CANCEL);
            });
            EXPECT_EQ(at.x, templated.x);
            EXPECT_EQ(at.y, templated.y);
        }
        // One on the screen is kept.
        const Placement partly{20, 30, 300, 200};
        // Without this case, a dialog that ignored every stored placement would pass all the rows
        // above.
        PrfWriteProfileData(hini, PROFILE_APP, d.key, const_cast<Placement*>(&partly), sizeof partly);
        POINTL at{};
        run(d.proc, d.id, [&](HWND dlg, QWidget*) {
            at = corner(dlg);
            press(dlg, DID_CANCEL);
        });
        EXPECT_EQ(at.x, 20) << d.name;
        EXPECT_EQ(at.y, 30) << d.name;
    }
}

TEST_F(Dialogs, AboutShowsTheNameTheCreditsAndTheLogoAndOkCloses)
{
    std::vector<std::string> texts;
    bool logo = false;
    const ULONG result = run(AboutDlgProc, IDD_ABOUT, [&](HWND dlg, QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "About");
        for (ULONG id : {IDC_ABOUT_NAME, IDC_ABOUT_CREDIT_1, IDC_ABOUT_CREDIT_2}) {
            char text[128] = "";
            WinQueryWindowText(WinWindowFromID(dlg, id), sizeof text, text);
            texts.emplace_back(text);
        }
        // The logo is drawn: its control shows more than a plain background.
        QWidget* picture = pm::widget_of(WinWindowFromID(dlg, IDB_LOGO));
        // A missing control gives an empty image of height 0; the loops then find no colours, and
        // the logo check fails instead of the test crashing.
        const QImage image = picture ? picture->grab().toImage() : QImage();
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                colours.insert(image.pixel(x, y));
        // Every third pixel each way is enough of a sample: a plain background with a border gives
        // only a few colours, a picture more than three.
        logo = colours.size() > 3;
        press(dlg, DID_OK);
    });
    EXPECT_EQ(result, 1u);
    // Checked first, since the lines below index the three texts.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Tarnelio");
    EXPECT_FALSE(texts[1].empty());
    EXPECT_FALSE(texts[2].empty());
    EXPECT_TRUE(logo) << "the logo bitmap is shown";

    // Escape closes it too, as Cancel.
    EXPECT_EQ(run(AboutDlgProc, IDD_ABOUT,
                  [](HWND, QWidget* modal) {
                      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : modal,
                                      Qt::Key_Escape);
                  }),
              static_cast<ULONG>(DID_CANCEL));
}

}  // namespace
