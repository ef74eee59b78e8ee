#pragma once

#include "QuillmereUI/Account/AccountModel.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillmere {

// The Account tab of the settings window: whether this computer is signed in to the maker's service, Sign in
// with Apple, sign-out and account deletion, the model's notices, the support address and this computer's
// short identifier. It keeps no account state: it shows the model and calls its operations as tasks it
// neither keeps nor cancels, and disables every control that would start another operation while one runs.
class AccountSettingsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize signInButtonSize{210, 32};

    explicit AccountSettingsView(AccountModel& model, QWidget* parent = nullptr);

    // The notice the alert shows; it keeps the last one raised, so the alert keeps its texts while it closes.
    const AccountModel::Notice& shown() const { return shown_; }
    bool isConfirmingDelete() const { return confirmation_ != nullptr; }
    // The open alerts, null when closed.
    QMessageBox* noticeAlert() const { return noticeAlert_; }
    QMessageBox* deleteConfirmation() const { return confirmation_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeAccountSection();
    QWidget* makeSignedInBlock();
    QWidget* makeSignedOutBlock();
    QWidget* makeSupportSection();
    QPushButton* makeSignInButton();

    // Shows the block and the controls that the model's account and activity call for.
    void showState();
    void noticeChanged();
    void presentNotice();
    void confirmDeletion();

    AccountModel& model_;
    AccountModel::Notice shown_;
    QPointer<QMessageBox> noticeAlert_;
    QPointer<QMessageBox> confirmation_;

    QWidget* signedInBlock_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* email_ = nullptr;
    QWidget* signedInActions_ = nullptr;
    QProgressBar* leavingProgress_ = nullptr;

    QWidget* signedOutBlock_ = nullptr;
    QLabel* caption_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QProgressBar* signingInProgress_ = nullptr;
    QLabel* signingInLabel_ = nullptr;
    QPushButton* expiredSignOut_ = nullptr;
};

} // namespace quillmere
