// The spin button: a QSpinBox drawn compact enough to sit in a strip one character high,
// telling its owner about the user's changes and never about the program's.

#include "platform/pm/control_widgets.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QSpinBox>
#include <QStyleOptionSpinBox>

#include <algorithm>

namespace {

// A sunken field with two stacked arrows on its right. The stock styles need a spin box
// about 22 px high; the keyboard strip gives it one character, about 14.
class compact_spin_style : public QProxyStyle {
public:
    // Half the height, but at least 7: 14 high gives 7, 22 gives 11. Layout and painting both ask
    // here, so they agree on whether there are arrows; at 0 the edit field takes the whole inner
    // width.
    static int arrows_width(const QStyleOptionComplex* opt)
    {
        auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(opt);
        if (spin && spin->buttonSymbols == QAbstractSpinBox::NoButtons)
            return 0;
        return std::max(7, opt->rect.height() / 2);
    }

    QRect subControlRect(ComplexControl cc, const QStyleOptionComplex* opt, SubControl sc,
                         const QWidget* widget) const override
    {
        if (cc != CC_SpinBox)
            return QProxyStyle::subControlRect(cc, opt, sc, widget);
        // One pixel on each side is left for the frame. A 40 by 14 control has a 38 by 12 inside:
        // the arrows are 7 wide from x = 32, and the edit field gets the 31 pixels before them.
        const QRect inner = opt->rect.adjusted(1, 1, -1, -1);
        const int arrows_w = arrows_width(opt);
        const int arrows_x = inner.right() - arrows_w + 1;
        const int up_h = inner.height() / 2;
        switch (sc) {
        case SC_SpinBoxFrame:
            return opt->rect;
        case SC_SpinBoxEditField:
            return QRect(inner.left(), inner.top(), inner.width() - arrows_w, inner.height());
        case SC_SpinBoxUp:
            return QRect(arrows_x, inner.top(), arrows_w, up_h);
        case SC_SpinBoxDown:
            // The lower arrow takes the odd pixel: an inner height of 13 splits into 6 and 7, with
            // no gap.
            return QRect(arrows_x, inner.top() + up_h, arrows_w, inner.height() - up_h);
        default:
            return QRect();
        }
    }

    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                            const QWidget* widget) const override
    {
        if (cc != CC_SpinBox) {
            QProxyStyle::drawComplexControl(cc, opt, p, widget);
            return;
        }
        const QPalette& pal = opt->palette;
        p->save();
        p->setRenderHint(QPainter::Antialiasing, false);
        p->fillRect(opt->rect, pal.base());
        p->setPen(pal.color(QPalette::Dark));
        // A one-pixel pen draws the right and bottom edges one pixel outside the rectangle given,
        // hence the -1.
        p->drawRect(opt->rect.adjusted(0, 0, -1, -1));
        if (arrows_width(opt) > 0) {
            draw_arrow(opt, p, SC_SpinBoxUp, true);
            draw_arrow(opt, p, SC_SpinBoxDown, false);
        }
        p->restore();
    }

private:
    void draw_arrow(const QStyleOptionComplex* opt, QPainter* p, SubControl sc, bool up) const
    {
        // Asks the same function that places the arrows for Qt's hit testing, so what is painted
        // is what can be clicked.
        const QRect r = subControlRect(CC_SpinBox, opt, sc, nullptr);
        const bool pressed = (opt->activeSubControls & sc) && (opt->state & State_Sunken);
        const QPalette& pal = opt->palette;
        p->fillRect(r, pressed ? pal.dark() : pal.button());
        p->setPen(pal.color(QPalette::Mid));
        p->drawLine(r.topLeft(), r.bottomLeft());
        if (up)
            p->drawLine(r.bottomLeft(), r.bottomRight());
        // An odd-width triangle, as large as the half-height allows.
        int tri_w = std::min(r.width() - 2, 2 * (r.height() - 2) - 1);
        // Only an odd width has a one-pixel tip in the middle. A 7 by 6 half gives min(5, 7) = 5;
        // below 3 no triangle is drawn.
        if (tri_w % 2 == 0)
            --tri_w;
        if (tri_w < 3)
            return;
        const int tri_h = (tri_w + 1) / 2;
        // The extra 1 rounds an uneven remainder to the right, away from the separator line on the
        // left edge.
        const int left = r.left() + (r.width() - tri_w + 1) / 2;
        const int top = r.top() + (r.height() - tri_h) / 2;
        const bool enabled = (opt->state & State_Enabled) != 0;
        p->setPen(Qt::NoPen);
        p->setBrush(pal.color(enabled ? QPalette::ButtonText : QPalette::Mid));
        for (int row = 0; row < tri_h; ++row) {
            // Each row is 2 * half + 1 pixels wide around the same centre column: for a width of 5
            // the up arrow's rows are 1, 3 and 5, the down arrow's 5, 3 and 1.
            const int half = up ? row : tri_h - 1 - row;
            p->drawRect(QRect(left + tri_h - 1 - half, top + row, 2 * half + 1, 1));
        }
    }
};

QStyle* compact_style()
{
    // One style serves all spin fields, since setStyle does not take ownership. The application
    // object owns it, and the QPointer turns null when it is deleted, so the next call makes a new
    // one instead of using a dangling pointer.
    static QPointer<QStyle> style;
    if (!style) {
        style = new compact_spin_style;
        style->setParent(qApp);
    }
    return style;
}

// The number or text field itself. Changes made by the program run under by_program, which
// silences SPBN_CHANGE; once items_ is filled, the value is an index and the three text conversion
// overrides translate between it and the item's text.
class spin_field : public QSpinBox {
public:
    spin_field(HWND hwnd, ULONG style, QWidget* parent) : QSpinBox(parent), hwnd_(hwnd)
    {
        setStyle(compact_style());
        setAlignment((style & SPBS_JUSTRIGHT) ? Qt::AlignRight | Qt::AlignVCenter
                                              : Qt::AlignLeft | Qt::AlignVCenter);
        // Without SPBS_MASTER the field has no arrows of its own, and compact_spin_style gives
        // their room to the text.
        setButtonSymbols((style & SPBS_MASTER) ? UpDownArrows : NoButtons);
        setAccelerated((style & SPBS_FASTSPIN) != 0);
        // The text may use the whole field: at 2 characters wide there is no room to spare.
        lineEdit()->setTextMargins(-2, 0, -2, 0);
        // Enter in the field makes QSpinBox emit valueChanged even when the value stayed:
        // only a real change is one.
        notified_value_ = value();
        connect(this, &QSpinBox::valueChanged, this, [this](int value) {
            const bool changed = value != notified_value_;
            // Recorded for the program's changes too: after the program sets 5, an Enter that
            // emits 5 again compares equal and stays silent.
            notified_value_ = value;
            if (changed && !programmatic_)
                pm::notify_owner(hwnd_, SPBN_CHANGE);
        });
    }

    bool set_limits(LONG upper, LONG lower)
    {
        // Refused here because setRange would accept reversed limits and make the lower one the
        // only value.
        if (upper < lower)
            return false;
        const auto guard = by_program();
        // A value outside the new limits is moved inside them, which emits valueChanged; the guard
        // above keeps that from the owner.
        setRange(lower, upper);
        fit_font();
        return true;
    }

    bool set_array(const PSZ* items, ULONG count)
    {
        if (items == nullptr || count == 0)
            return false;
        const auto guard = by_program();
        items_.clear();
        // The texts are copied, so the caller's array is needed only during the call. A null entry
        // becomes an empty text to keep the later indices in step.
        for (ULONG i = 0; i < count; ++i)
            items_.push_back(QString::fromUtf8(items[i] ? items[i] : ""));
        lineEdit()->setReadOnly(true);
        setRange(0, static_cast<int>(count) - 1);
        setValue(0);
        // Puts the first item's text in the field outright, even when the value was 0 already.
        lineEdit()->setText(textFromValue(value()));
        return true;
    }

    bool set_value(LONG value)
    {
        // Out of range is refused and leaves the value alone, where setValue would clamp it.
        if (value < minimum() || value > maximum())
            return false;
        const auto guard = by_program();
        setValue(value);
        return true;
    }

    // The field's value when it holds a valid one within the limits; else the last valid
    // value, which is within them too.
    bool query(LONG* value)
    {
        // validate takes both arguments by reference and may alter them, so it gets copies.
        QString text = lineEdit()->text();
        int pos = lineEdit()->cursorPosition();
        const bool valid = validate(text, pos) == QValidator::Acceptable;
        if (valid) {
            const auto guard = by_program();
            // Takes over typed text as the value before it is read below; the guard keeps a mere
            // query from sending SPBN_CHANGE.
            interpretText();
        }
        if (value)
            *value = this->value();
        return valid;
    }

protected:
    QString textFromValue(int value) const override
    {
        // An index outside the list gives an empty text rather than a failed access.
        return items_.isEmpty() ? QSpinBox::textFromValue(value) : items_.value(value);
    }

    int valueFromText(const QString& text) const override
    {
        if (items_.isEmpty())
            return QSpinBox::valueFromText(text);
        const int index = static_cast<int>(items_.indexOf(text));
        // A text that is not in the list keeps the current value.
        return index < 0 ? value() : index;
    }

    QValidator::State validate(QString& text, int& pos) const override
    {
        if (items_.isEmpty())
            return QSpinBox::validate(text, pos);
        return items_.contains(text) ? QValidator::Acceptable : QValidator::Invalid;
    }

    void stepBy(int steps) override
    {
        // Sent before the value moves, so the direction notice precedes any SPBN_CHANGE from the
        // same step.
        pm::notify_owner(hwnd_, steps > 0 ? SPBN_UPARROW : SPBN_DOWNARROW);
        spinning_ = true;
        QSpinBox::stepBy(steps);
    }

    void mouseReleaseEvent(QMouseEvent* e) override
    {
        QSpinBox::mouseReleaseEvent(e);
        end_spin();
    }

    void keyReleaseEvent(QKeyEvent* e) override
    {
        QSpinBox::keyReleaseEvent(e);
        // A held key can deliver auto-repeated releases; only the real one ends the spin.
        if (!e->isAutoRepeat())
            end_spin();
    }

    void focusInEvent(QFocusEvent* e) override
    {
        QSpinBox::focusInEvent(e);
        pm::notify_owner(hwnd_, SPBN_SETFOCUS);
    }

    void focusOutEvent(QFocusEvent* e) override
    {
        QSpinBox::focusOutEvent(e);
        pm::notify_owner(hwnd_, SPBN_KILLFOCUS);
    }

    void resizeEvent(QResizeEvent* e) override
    {
        QSpinBox::resizeEvent(e);
        // The room for the digits has changed, so the font is chosen afresh.
        fit_font();
    }

private:
    struct program_change {
        spin_field* field;
        bool was;
        // Restores the earlier state rather than false, so a nested change does not end the
        // silence of the outer one.
        ~program_change() { field->programmatic_ = was; }
    };
    program_change by_program()
    {
        // The old flag must be saved before it is raised, or the guard would restore true and mute
        // the field for good.
        program_change guard{this, programmatic_};
        programmatic_ = true;
        return guard;
    }

    void end_spin()
    {
        // A release with no step before it sends nothing, and each spin ends once.
        if (spinning_) {
            spinning_ = false;
            pm::notify_owner(hwnd_, SPBN_ENDSPIN);
        }
    }

    // Shrinks the font, if need be, until the widest value fits the field: a field narrower
    // than its numbers still shows them whole.
    void fit_font()
    {
        if (!items_.isEmpty())
            return;  // a field of texts is made wide enough for them
        QStyleOptionSpinBox opt;
        initStyleOption(&opt);
        const QRect field = style()->subControlRect(QStyle::CC_SpinBox, &opt,
                                                    QStyle::SC_SpinBoxEditField, this);
        // Compared by number of characters, the minus sign included: limits of -100 and 50 measure
        // "-100".
        const QString widest = QString::number(maximum()).size() >= QString::number(minimum()).size()
                                   ? QString::number(maximum())
                                   : QString::number(minimum());
        // Starts from the application's font, not the field's current one, so the text can grow
        // again when the field does.
        QFont font = QApplication::font(this);
        int px = QFontInfo(font).pixelSize();
        // Tries each size downwards and settles for 6 pixels even if that does not fit. Only the
        // ascent is checked, as digits need no room below the baseline.
        for (; px > 6; --px) {
            font.setPixelSize(px);
            const QFontMetrics fm(font);
            if (fm.horizontalAdvance(widest) <= field.width() && fm.ascent() <= field.height())
                break;
        }
        font.setPixelSize(px);
        setFont(font);
    }

    HWND hwnd_;
    QStringList items_;  // SPBM_SETARRAY's: the value is an index into them
    bool programmatic_ = false;
    bool spinning_ = false;
    int notified_value_ = 0;  // the value at the last valueChanged, the program's included
};

}  // namespace

namespace pm {

QWidget* make_spin_button(HWND hwnd, const CREATESTRUCT& create, QWidget* parent)
{
    return new spin_field(hwnd, create.flStyle, parent);
}

MRESULT spin_button_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    spin_field* field = control_as<spin_field>(hwnd);
    if (!field)
        return control_default(hwnd, msg, mp1, mp2);
    switch (msg) {
    case SPBM_SETLIMITS:
        // The upper limit comes first in the message, while setRange takes the lower one first.
        return field->set_limits(static_cast<LONG>(LONGFROMMP(mp1)),
                                 static_cast<LONG>(LONGFROMMP(mp2)));
    case SPBM_SETARRAY:
        return field->set_array(static_cast<const PSZ*>(PVOIDFROMMP(mp1)), LONGFROMMP(mp2));
    case SPBM_SETCURRENTVALUE:
        return field->set_value(static_cast<LONG>(LONGFROMMP(mp1)));
    case SPBM_QUERYVALUE:
        // A null pointer in mp1 is allowed: the answer then tells only whether the field's text is
        // valid.
        return field->query(static_cast<LONG*>(PVOIDFROMMP(mp1)));
    default:
        return control_default(hwnd, msg, mp1, mp2);
    }
}

}  // namespace pm
