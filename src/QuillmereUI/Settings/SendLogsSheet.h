#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillmere {

enum class LogDuration;
class DiagnosticsSubmitter;
class LoggingModel;
class QuillmereModel;

// The sheet that sends the logs of the chosen timeframe to support with the user's description and an
// optional reply address. Nothing leaves the computer before "Send"; a successful send closes the sheet, a
// failed one keeps it open with the message and the typed text. While sending it cannot be closed. Open it
// with open() on the settings window.
class SendLogsSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr std::string_view supportEmailKey = "Quillmere.supportEmail";

    // `account` must outlive the sheet.
    SendLogsSheet(QuillmereModel& model, DiagnosticsSubmitter& account, QWidget* parent = nullptr);

    // How the header names the timeframe: "the last 2 hours", "every day it has kept", "the dates you chose".
    static QString timeframePhrase(LogDuration duration);

    // Does nothing while a send runs, so neither Escape nor the close button interrupts it.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void descriptionChanged();
    void send();
    void render();
    bool hasDescription() const;

    QuillmereModel& model_;
    LoggingModel& logging_;
    DiagnosticsSubmitter& account_;
    bool suggestedAddress_ = false;

    QLabel* summary_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QLabel* counter_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLabel* failure_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
};

} // namespace quillmere
