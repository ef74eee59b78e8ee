#pragma once

#include "QuillmereUI/Toolkit/FocusRingStyle.h"

#include <QApplication>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QWidget>

namespace quillmere::testing {

// The styles Qt itself carries, whatever the machine has installed: the application's style on a desktop
// without a theme of its own, and the other one a user can pick.
inline QStringList builtInStyles() {
    return {QStringLiteral("Fusion"), QStringLiteral("Windows")};
}

// For the life of the object, the application's style is the application's own over `base`, as
// keepFocusVisible makes it; the style before comes back after.
class ApplicationStyle {
public:
    explicit ApplicationStyle(const QString& base) : previous_(QApplication::style()->name()) {
        QApplication::setStyle(new FocusRingStyle(base));
    }
    ~ApplicationStyle() { QApplication::setStyle(new FocusRingStyle(previous_)); }
    ApplicationStyle(const ApplicationStyle&) = delete;
    ApplicationStyle& operator=(const ApplicationStyle&) = delete;

private:
    QString previous_;
};

// What `widget` shows now, for comparing one state with another.
inline QImage picture(QWidget& widget) {
    return widget.grab().toImage();
}

} // namespace quillmere::testing
