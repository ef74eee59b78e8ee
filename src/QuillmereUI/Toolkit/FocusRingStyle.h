#pragma once

#include <QProxyStyle>
#include <QString>

class QApplication;

namespace quillmere {

// The application's style: the desktop's own, with keyboard focus visible wherever it is.
// - Styles draw the focus mark only once the user has moved focus with the keyboard in a window, so the
//   control a sheet starts on, the one that Return and Space press, looks like every other until then. Every
//   window here is marked, as it is polished, as one the keyboard has been used in.
// - Borderless buttons (a flat push button such as "Edit…", an auto-raised tool button such as the trash
//   button) get no mark at all in some styles, or a faint fill; they get a ring while they have focus.
class FocusRingStyle final : public QProxyStyle {
    Q_OBJECT

public:
    // Over the style of that name (QStyleFactory), as the user or the desktop chose it.
    explicit FocusRingStyle(const QString& baseStyle);

    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;

    // A ring inside `rect` in the palette's highlight colour: the focus mark of a borderless control.
    static void drawFocusRing(QPainter& painter, const QRectF& rect, const QColor& color);
};

// Makes the application's style a FocusRingStyle over the style it has now.
void keepFocusVisible(QApplication& application);

} // namespace quillmere
