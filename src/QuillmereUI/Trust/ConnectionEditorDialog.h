#pragma once

#include "QuillmereUI/Trust/ConnectionEditorModel.h"

#include <QDialog>
#include <optional>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace quillmere {

class WrappingTextView;

// The sheet in which the user creates a saved connection or changes one: server, sign-in with a password or
// an SSH private key, starting folder and transfer limit. The connection window opens it window-modal with
// open(). It shows and edits a ConnectionEditorModel, which does the work: the credential load when the sheet
// is shown, the key import and the save, which closes the sheet when it succeeds.
class ConnectionEditorDialog final : public QDialog {
    Q_OBJECT

public:
    // `existing` null: a new connection. `saver` stores the profile (the application model's profile saving).
    ConnectionEditorDialog(QuillmereModel& model, std::optional<ConnectionProfile> existing,
                           ProfileSaver saver, QWidget* parent = nullptr,
                           std::optional<AppLogger> logger = std::nullopt);

    ConnectionEditorModel& editor() const { return *editor_; }

    // Escape and Cancel: close without saving, except while the key panel is open.
    void reject() override;
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makeForm();
    QWidget* makeFooter();
    QWidget* makeSection(const QString& title, QGridLayout*& grid);
    QLabel* addRow(QGridLayout* grid, const QString& label, QWidget* control);
    void connectInputs();
    void chooseKey();
    void showModel();
    void fitHeight();

    ConnectionEditorModel* editor_;
    bool shownOnce_ = false;

    QComboBox* protocol_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* host_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* username_ = nullptr;
    QComboBox* authentication_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* keyLabel_ = nullptr;
    QWidget* keyRow_ = nullptr;
    WrappingTextView* keyName_ = nullptr;
    QPushButton* chooseKey_ = nullptr;
    QLabel* passphraseLabel_ = nullptr;
    QLineEdit* passphrase_ = nullptr;
    QLabel* tlsNote_ = nullptr;
    QLabel* keyNote_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QSpinBox* limit_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace quillmere
