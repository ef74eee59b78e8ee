#pragma once

#include "QuillmereUI/Settings/SettingsServices.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class LoggingModel;
class QuillmereModel;

// The Logging tab: the file-logging switch, the number and size of the saved logs with their folder and
// deletion, the export of a timeframe, and sending it to support when there is an account model. A thin view
// of the logging model: every state it shows is the model's. While it is on screen it counts the log files
// every 2 seconds.
class LoggingSettingsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds pollInterval{2};

    // `services` as filled by SettingsServices::withDefaults(model).
    LoggingSettingsView(QuillmereModel& model, SettingsServices services, QWidget* parent = nullptr);
    ~LoggingSettingsView() override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QGroupBox* makeLoggingSection();
    QGroupBox* makeExportSection();
    QGroupBox* makeSendSection();
    void render();
    void exportLogs();
    void openSendSheet();

    QuillmereModel& model_;
    LoggingModel& logging_;
    const SettingsServices services_;
    TaskHandle polling_;

    QCheckBox* enabled_ = nullptr;
    QWidget* sinceRow_ = nullptr;
    QLabel* since_ = nullptr;
    QLabel* storage_ = nullptr;
    QPushButton* showFolder_ = nullptr;
    QPushButton* delete_ = nullptr;
    QLabel* storageError_ = nullptr;
    QComboBox* include_ = nullptr;
    QWidget* customRange_ = nullptr;
    QDateTimeEdit* from_ = nullptr;
    QDateTimeEdit* through_ = nullptr;
    QProgressBar* exportProgress_ = nullptr;
    QLabel* exporting_ = nullptr;
    QPushButton* export_ = nullptr;
    QWidget* resultRow_ = nullptr;
    QLabel* result_ = nullptr;
    QPushButton* showExport_ = nullptr;
    QProgressBar* sendProgress_ = nullptr;
    QLabel* sending_ = nullptr;
    QPushButton* send_ = nullptr;
    QWidget* sentRow_ = nullptr;
    QLabel* sent_ = nullptr;
};

} // namespace quillmere
