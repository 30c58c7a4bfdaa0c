// The slider: a horizontal QSlider over the increments of its primary scale (0 at the left
// end), with its two arrow buttons at the left end.

#include "platform/pm/control_widgets.h"

#include <QResizeEvent>
#include <QSlider>
#include <QToolButton>

namespace {

// Turns slider messages into calls on a Qt slider, and the user's moves into SLN_CHANGE for the
// owner. make_slider builds the widget from the window's style and control data; slider_proc then
// finds it by its handle and sets or reads its position. Dragging and the arrow buttons both end
// in the QSlider's valueChanged, which notifies the owner unless programmatic_ marks the change as
// the program's.
class slider_control : public QWidget {
public:
    slider_control(HWND hwnd, ULONG style, const SLDCDATA* data, QWidget* parent)
        : QWidget(parent), hwnd_(hwnd), slider_(new QSlider(Qt::Horizontal, this))
    {
        // Without control data the scale still has two ends.
        const int increments = data && data->usScale1Increments >= 2 ? data->usScale1Increments : 2;
        // Positions count from 0, so 10 increments give 0 to 9; at least two are assumed, which
        // keeps the range from collapsing.
        slider_->setRange(0, increments - 1);
        slider_->setSingleStep(1);
        slider_->setPageStep(std::max(1, increments / 8));
        setFocusProxy(slider_);
        connect(slider_, &QSlider::valueChanged, this, [this] {
            if (!programmatic_)
                pm::notify_owner(hwnd_, SLN_CHANGE);
        });
        if (style & SLS_READONLY) {
            slider_->setFocusPolicy(Qt::NoFocus);
            slider_->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        if (style & SLS_BUTTONSLEFT) {
            less_ = arrow(Qt::LeftArrow, QAbstractSlider::SliderSingleStepSub);
            more_ = arrow(Qt::RightArrow, QAbstractSlider::SliderSingleStepAdd);
        }
    }

    bool set_increment(int increment)
    {
        if (increment < slider_->minimum() || increment > slider_->maximum())
            return false;
        // setValue emits valueChanged before it returns, so the flag must be up around exactly
        // this call or the owner would hear of its own change.
        programmatic_ = true;
        slider_->setValue(increment);
        programmatic_ = false;
        return true;
    }

    int increment() const { return slider_->value(); }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QWidget::resizeEvent(e);
        const int h = height();
        int x = 0;
        if (less_) {
            // A height of 14 gives 14-pixel buttons and a slider from x = 30; a height of 30 gives
            // 18-pixel buttons at y = 6 and a slider from x = 38.
            const int button_w = std::min(h, 18);
            const int button_y = (h - button_w) / 2;
            less_->setGeometry(0, button_y, button_w, button_w);
            more_->setGeometry(button_w, button_y, button_w, button_w);
            x = 2 * button_w + 2;
        }
        slider_->setGeometry(x, 0, std::max(0, width() - x), h);
    }

private:
    QToolButton* arrow(Qt::ArrowType type, QAbstractSlider::SliderAction action)
    {
        auto* button = new QToolButton(this);
        button->setArrowType(type);
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        // With auto-repeat, clicked comes again and again while the button is held, one step each
        // time; the step passes through valueChanged like a drag.
        connect(button, &QToolButton::clicked, slider_, [this, action] { slider_->triggerAction(action); });
        return button;
    }

    HWND hwnd_;
    QSlider* slider_;
    QToolButton* less_ = nullptr;
    QToolButton* more_ = nullptr;
    bool programmatic_ = false;
};

bool arm_by_increment(MPARAM mp1)
{
    return SHORT1FROMMP(mp1) == SMA_SLIDERARMPOSITION && SHORT2FROMMP(mp1) == SMA_INCREMENTVALUE;
}

}  // namespace

namespace pm {

QWidget* make_slider(HWND hwnd, const CREATESTRUCT& create, QWidget* parent)
{
    return new slider_control(hwnd, create.flStyle, static_cast<const SLDCDATA*>(create.pCtlData), parent);
}

MRESULT slider_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    auto* slider = control_as<slider_control>(hwnd);
    if (!slider)
        return control_default(hwnd, msg, mp1, mp2);
    switch (msg) {
    case SLM_SETSLIDERINFO:
        if (!arm_by_increment(mp1))
            return FALSE;
        // The cast makes 0xFFFF a -1, which set_increment refuses instead of clamping.
        return slider->set_increment(static_cast<SHORT>(SHORT1FROMMP(mp2))) ? TRUE : FALSE;
    case SLM_QUERYSLIDERINFO:
        return arm_by_increment(mp1) ? static_cast<MRESULT>(slider->increment()) : 0;
    default:
        return control_default(hwnd, msg, mp1, mp2);
    }
}

}  // namespace pm
