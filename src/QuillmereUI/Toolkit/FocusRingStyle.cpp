/*
 * Paints a highlight ring over focused borderless buttons and makes windows show keyboard focus
 * from the start. keepFocusVisible installs the style once; after that Qt calls polish for widgets
 * and the two draw overrides for painting. Both overrides let the base style paint first, so that
 * the ring lands on top of its work, and share drawFocusRing for the mark itself.
 */
#include "QuillmereUI/Toolkit/FocusRingStyle.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOption>
#include <QWidget>

namespace quillmere {

namespace {

constexpr double ringWidth = 2.0;
constexpr double ringRadius = 4.0;

} // namespace

FocusRingStyle::FocusRingStyle(const QString& baseStyle) : QProxyStyle(baseStyle) {}

void FocusRingStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    if (widget != nullptr && widget->isWindow()) {
        // Styles take this flag from the window a widget is in, not from the widget, so marking
        // windows covers all their children.
        widget->setAttribute(Qt::WA_KeyboardFocusChange);
    }
}

void FocusRingStyle::drawFocusRing(QPainter& painter, const QRectF& rect, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, ringWidth));
    // A pen is centred on its path, so half its width falls outside. Moving the path in by 1 keeps
    // the stroke of 2 within `rect`, where the button's own clipping cannot cut it.
    const double inset = ringWidth / 2;
    painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), ringRadius, ringRadius);
    painter.restore();
}

void FocusRingStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element != CE_PushButton || painter == nullptr) {
        return;
    }
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    // The cast gives null when the option is of another type. Buttons with a border are left to
    // the base style's own mark.
    if (button != nullptr && button->features.testFlag(QStyleOptionButton::Flat) &&
        button->state.testFlag(State_HasFocus)) {
        drawFocusRing(*painter, button->rect, button->palette.color(QPalette::Highlight));
    }
}

void FocusRingStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                        QPainter* painter, const QWidget* widget) const {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control != CC_ToolButton || painter == nullptr) {
        return;
    }
    const auto* button = qstyleoption_cast<const QStyleOptionToolButton*>(option);
    // State_AutoRaise is how a tool button's option says that it is borderless, as the Flat
    // feature does for push buttons.
    if (button != nullptr && button->state.testFlag(State_AutoRaise) &&
        button->state.testFlag(State_HasFocus)) {
        drawFocusRing(*painter, button->rect, button->palette.color(QPalette::Highlight));
    }
}

void keepFocusVisible(QApplication& application) {
    // The application owns its style; the one it had is replaced by a proxy over one of the same name.
    application.setStyle(new FocusRingStyle(QApplication::style()->name()));
}

} // namespace quillmere
