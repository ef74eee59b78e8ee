#pragma once

// clang-format off
// moc misreads <array> and <compare> (from ConnectionProfile.h) when no other standard header came first.
#include <QMessageBox>
#include "QuillmereCore/ConnectionProfile.h"
// clang-format on

#include <QString>

class QPushButton;

namespace quillmere {

class QuillmereModel;

// The confirmation before a saved connection is deleted, window-modal on the connection window: Cancel (the
// default and the escape button, so Return and Escape keep everything), "Delete", which keeps the password or
// key in the keyring, and "Delete and Remove Password" (or "… Key"), which removes it too. A delete button
// closes the alert and starts the deletion as a user operation of the model, which reports a failure in the
// application-wide alert. Delete it on close (WA_DeleteOnClose is set); open it with open().
class DeleteConnection final : public QMessageBox {
    Q_OBJECT

public:
    DeleteConnection(QuillmereModel& model, ConnectionProfile profile, QWidget* window);

    static QString removeButtonTitle(AuthenticationMethod method);
    // Plain text; what the keyring keeps and what removing it means on the user's other computers.
    static QString message(AuthenticationMethod method);

    const ConnectionProfile& profile() const { return profile_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* removeButton() const { return remove_; }

private:
    void answered();

    QuillmereModel& model_;
    const ConnectionProfile profile_;
    QPushButton* cancel_;
    QPushButton* delete_;
    QPushButton* remove_;
};

} // namespace quillmere
