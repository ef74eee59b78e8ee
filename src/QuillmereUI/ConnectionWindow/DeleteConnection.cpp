/*
 * Builds a message box with three answers and, when it finishes, turns the clicked button into a
 * deletion or into nothing. The authentication method decides the wording: a private key is spoken
 * of as a key, anything else as a password. The deletion runs as a user operation with copies of
 * what it needs, so it doesn't depend on the box, which is destroyed on closing.
 */
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/UserOperation.h"
#include "QuillmereUI/Toolkit/AlertWidth.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <QLabel>
#include <QPushButton>

namespace quillmere {

DeleteConnection::DeleteConnection(QuillmereModel& model, ConnectionProfile profile, QWidget* window)
    : QMessageBox(window), model_(model), profile_(std::move(profile)) {
    setObjectName(QStringLiteral("delete-connection"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setIcon(QMessageBox::Warning);
    setWindowTitle(tr("Delete Connection?"));
    setText(tr("Delete Connection?"));
    setInformativeText(message(profile_.authentication));
    setTextFormat(Qt::PlainText);
    // The message box gives its informative text a format of its own.
    if (auto* informative = findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    sizeAlertToText(*this);

    cancel_ = addButton(QMessageBox::Cancel);
    cancel_->setObjectName(QStringLiteral("delete-connection-cancel"));
    delete_ = addButton(tr("Delete"), QMessageBox::DestructiveRole);
    delete_->setObjectName(QStringLiteral("delete-connection-delete"));
    remove_ = addButton(removeButtonTitle(profile_.authentication), QMessageBox::DestructiveRole);
    remove_->setObjectName(QStringLiteral("delete-connection-remove"));
    setDefaultButton(cancel_);
    setEscapeButton(cancel_);
    connect(this, &QDialog::finished, this, &DeleteConnection::answered);
}

QString DeleteConnection::removeButtonTitle(AuthenticationMethod method) {
    return method == AuthenticationMethod::privateKey ? tr("Delete and Remove Key")
                                                      : tr("Delete and Remove Password");
}

QString DeleteConnection::message(AuthenticationMethod method) {
    // Shown as written, in the wording that is true here; the pieces are the message's own.
    const char* secret = method == AuthenticationMethod::privateKey ? "key and its passphrase" : "password";
    // The secret is spliced in before the wording is adapted, so platformWording sees the whole
    // message. For a private key the middle reads "keeps the saved key and its passphrase in
    // iCloud Keychain".
    const std::string text =
        std::string("This removes the saved connection from your synced Macs. Running downloads keep their "
                    "connection instance.\n\nDelete keeps the saved ") +
        secret +
        " in iCloud Keychain. Delete and Remove also erases it from every Mac on this iCloud account, and a "
        "download still running on another Mac then stops and asks for it again.";
    return QString::fromStdString(platformWording(text));
}

void DeleteConnection::answered() {
    // Null when code closed the box without a button, as done() does; like Cancel, that deletes
    // nothing.
    const QAbstractButton* clicked = clickedButton();
    if (clicked != delete_ && clicked != remove_) {
        return;
    }
    QuillmereModel* model = &model_;
    // A copy, because profile_ goes away with the box while the operation may still be running.
    const ConnectionProfile profile = profile_;
    const bool removeCredential = clicked == remove_;
    startUserOperation(model_, [model, profile, removeCredential] {
        return model->deleteProfile(profile, removeCredential);
    });
}

} // namespace quillmere
