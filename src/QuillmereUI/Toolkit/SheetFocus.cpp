#include "QuillmereUI/Toolkit/SheetFocus.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace quillmere {

namespace {

// What one dialog gives the keyboard back to; a child of the dialog, so it goes with it.
class FocusReturn final : public QObject {
public:
    explicit FocusReturn(QDialog& dialog) : QObject(&dialog) {}

    static FocusReturn& of(QDialog& dialog) {
        // Not findChild: without a meta-object of its own, this class would match any child.
        for (QObject* child : dialog.children()) {
            if (auto* existing = dynamic_cast<FocusReturn*>(child)) {
                return *existing;
            }
        }
        return *new FocusReturn(dialog);
    }

    QPointer<QWidget> widget;
    QPointer<QWidget> window;
};

bool canTakeFocus(const QWidget* widget) {
    return widget != nullptr && widget->isVisible() && widget->isEnabled() &&
           widget->focusPolicy() != Qt::NoFocus;
}

void opened(QDialog& dialog) {
    FocusReturn& back = FocusReturn::of(dialog);
    QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && focus->window() != &dialog) {
        back.widget = focus;
        back.window = focus->window();
    } else if (QWidget* parent = dialog.parentWidget()) {
        back.widget = nullptr;
        back.window = parent->window();
    }
    // Asked once the window system has the window: before that a request may be dropped or refused.
    QMetaObject::invokeMethod(
        &dialog,
        [sheet = QPointer<QDialog>(&dialog)] {
            if (sheet && sheet->isVisible() && !sheet->isActiveWindow()) {
                sheet->raise();
                sheet->activateWindow();
            }
        },
        Qt::QueuedConnection);
}

void closed(QDialog& dialog) {
    FocusReturn& back = FocusReturn::of(dialog);
    QWidget* window = back.window;
    if (window == nullptr || !window->isVisible()) {
        return;
    }
    // A dialog closed while the user works in another of this application's windows takes nothing from
    // there. By the time it hides, the window system may already have taken the activation from it, so no
    // active window, or the one it gives back to, counts as its own.
    if (QWidget* active = QApplication::activeWindow();
        active != nullptr && active != &dialog && active != window) {
        return;
    }
    // Another sheet of that window may have opened meanwhile: it keeps the keyboard, and gives it back
    // itself.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != &dialog) {
        return;
    }
    window->activateWindow();
    if (canTakeFocus(back.widget) && back.widget->window() == window) {
        back.widget->setFocus(Qt::OtherFocusReason);
    }
}

class SheetFocusFilter final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Show && type != QEvent::Hide) || event->spontaneous() ||
            !watched->isWidgetType()) {
            return false;
        }
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog == nullptr || !dialog->isWindow()) {
            return false;
        }
        if (type == QEvent::Show) {
            opened(*dialog);
        } else {
            closed(*dialog);
        }
        return false;
    }
};

} // namespace

void keepSheetsFocused(QApplication& application) {
    application.installEventFilter(new SheetFocusFilter(&application));
}

} // namespace quillmere
