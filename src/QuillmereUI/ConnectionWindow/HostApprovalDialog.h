#pragma once

// clang-format off
// moc misreads <array> and <compare> (from the profile's headers) when no other standard header came first.
#include <QDialog>
#include "QuillmereUI/ConnectionWindow/BrowserModel.h"
// clang-format on

#include <QString>
#include <functional>

class QLabel;
class QPushButton;

namespace quillmere {

class WrappingTextView;

// The sheet that asks whether to trust an SSH host key the connection's profile has not approved: which
// server asks, the key's SHA-256 fingerprint and how to check it, Cancel and "Trust and Connect". Return and
// Enter press the focused button, as Space does, and Cancel when focus is on the texts, so Return trusts
// only from a "Trust and Connect" the user moved to. Escape and the close button cancel. It keeps no state
// beyond the question it shows: the window decides what the two answers do and closes the sheet when the
// question goes. Fixed 520 wide, as tall as its content; the window opens it window-modal with open().
class HostApprovalDialog final : public QDialog {
    Q_OBJECT

public:
    HostApprovalDialog(HostChallenge challenge, std::function<void()> cancel, std::function<void()> trust,
                       QWidget* parent = nullptr);

    const HostChallenge& challenge() const { return challenge_; }

    static QString title(bool changed);
    static QString advice(bool changed);
    // "host:port", the port without grouping.
    static QString serverLine(const ConnectionProfile& profile);
    // The title's colour: orange for a changed key, else the palette's text colour.
    static QColor titleColour(bool changed, const QPalette& palette);

    // Escape and the close button: Cancel.
    void reject() override;

protected:
    // Focus starts on Cancel, shown as such, so no text view shows a cursor and Return, Enter and Space
    // cancel rather than trust.
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeTitle();
    QWidget* makeFingerprintBox();
    QWidget* makeButtons();
    void fitHeight();

    const HostChallenge challenge_;
    const std::function<void()> cancel_;
    const std::function<void()> trust_;
    QPushButton* cancelButton_ = nullptr;
};

} // namespace quillmere
