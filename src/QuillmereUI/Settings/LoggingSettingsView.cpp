/*
 * Builds the Logging tab's sections and keeps them in step with the logging model. Control runs in
 * a loop: a click or edit calls the model, the model signals what changed, and render() copies the
 * whole state back into the widgets, so no handler updates a widget itself. Deleting and exporting
 * run as tasks that hold guarded pointers to the model instead of the view. Counting the log files
 * is tied to visibility: showing the tab starts a polling task, and hiding or destroying it
 * cancels that task.
 */
#include "QuillmereUI/Settings/LoggingSettingsView.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Settings/LoggingModel.h"
#include "QuillmereUI/Settings/SendLogsSheet.h"
#include "QuillmereUI/Settings/SettingsStyle.h"
#include "QuillmereUI/Toolkit/Formatters.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

namespace quillmere {

namespace {

// Converts in whole milliseconds and cuts off the rest: 1.9996 seconds becomes 1999 ms. A date
// taken through toDateTime() and back through toDate() can therefore differ slightly from the one
// it started as, which is why render() blocks the editors' signals while it fills them.
QDateTime toDateTime(Date date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.timeIntervalSince1970() * 1000.0));
}

Date toDate(const QDateTime& dateTime) {
    return Date::fromUnixSeconds(static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0);
}

// A negative count is shown as zero bytes.
QString byteText(std::int64_t bytes) {
    return byteCountFormatter().string(std::max<std::int64_t>(bytes, 0));
}

QDateTimeEdit* dateTimeEdit(const char* name, QWidget* parent) {
    auto* edit = new QDateTimeEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setCalendarPopup(true);
    // The date follows the user's locale, but the time is a fixed 24-hour pattern without seconds.
    // Seconds in the model's date are still part of the editor's value, just not displayed.
    edit->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat) + QStringLiteral(" HH:mm"));
    return edit;
}

// A busy indicator with its text while the operation runs, then the button that starts it at the trailing
// edge.
struct ActionRow {
    QProgressBar* progress;
    QLabel* busy;
    QPushButton* button;
};

// Returns the three widgets so that the caller can keep them and render() can show or hide the
// first two. The row itself holds no state and connects nothing; the caller connects the button.
ActionRow addActionRow(QVBoxLayout* rows, QWidget* box, const QString& busyText, const QString& title,
                       const char* buttonName) {
    ActionRow row{settings::busyIndicator(box), settings::secondaryText(busyText, box, false),
                  new QPushButton(title, box)};
    row.button->setObjectName(QString::fromLatin1(buttonName));
    // Inside a dialog a push button is auto-default, so Return could press it. Turning that off
    // means an export or a send needs a deliberate click.
    row.button->setAutoDefault(false);
    auto* layout = new QHBoxLayout();
    layout->addWidget(row.progress);
    layout->addWidget(row.busy);
    // The stretch keeps the button at the trailing edge whether or not the indicator and its text
    // are visible.
    layout->addStretch(1);
    layout->addWidget(row.button);
    rows->addLayout(layout);
    return row;
}

// The selectable outcome of an operation with a small button beside it; the caller shows it when there is
// one.
struct OutcomeRow {
    QWidget* row;
    QLabel* text;
    QPushButton* button;
};

OutcomeRow addOutcomeRow(QVBoxLayout* rows, QWidget* box, const char* textName, const QString& buttonTitle,
                         const char* buttonName) {
    // Text and button are children of one widget, so hiding that widget hides the whole outcome
    // and leaves no gap in the section.
    auto* row = new QWidget(box);
    OutcomeRow outcome{row, settings::secondaryText(QString(), row), settings::smallButton(buttonTitle, row)};
    outcome.text->setObjectName(QString::fromLatin1(textName));
    settings::makeSelectable(outcome.text);
    outcome.button->setObjectName(QString::fromLatin1(buttonName));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(outcome.text, 1);
    // Top alignment keeps the button beside the first line when a long message wraps.
    layout->addWidget(outcome.button, 0, Qt::AlignTop);
    rows->addWidget(row);
    return outcome;
}

// Polls while the pane is on screen: refresh, then wait; ends when the pane hides.
QCoro::Task<> pollStorage(std::stop_token stop, QPointer<LoggingModel> logging,
                          std::shared_ptr<Sleeper> sleeper) {
    // The guarded pointer is tested again on each round because the model may be destroyed while
    // the task is suspended. The first count happens at once, so a newly shown tab doesn't wait
    // out an interval for its figures.
    while (logging && !stop.stop_requested()) {
        co_await logging->refresh();
        // refresh() takes no stop token, so a tab hidden during a count is noticed here, before
        // another wait begins.
        if (stop.stop_requested()) {
            co_return;
        }
        bool slept = false;
        try {
            // A result of false and an exception are treated alike: both end the polling, and the
            // next showEvent() can start it again. Carrying on without a completed wait would turn
            // the loop into back-to-back counts.
            slept = co_await sleeper->sleep(LoggingSettingsView::pollInterval, stop);
        } catch (const std::exception&) {
            slept = false;
        }
        if (!slept) {
            co_return;
        }
    }
}

} // namespace

// Keeps references to `model` and its logging model, so both must outlive the view. The sections
// are built first because render(), called last, uses their widgets without null checks, except
// for those of the send section.
LoggingSettingsView::LoggingSettingsView(QuillmereModel& model, SettingsServices services, QWidget* parent)
    : QWidget(parent), model_(model), logging_(model.logging()), services_(std::move(services)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    layout->addWidget(makeLoggingSection());
    layout->addWidget(makeExportSection());
    // Without an account the send section isn't built and its widget pointers stay null. render()
    // tests send_ for this before it touches any of them.
    if (services_.account != nullptr) {
        layout->addWidget(makeSendSection());
    }
    layout->addStretch(1);

    // The signals share one type, so a single loop can connect them all. Each one triggers a
    // complete render(), which spares the view from tracking which widget depends on which value.
    for (const auto signal : {&LoggingModel::enabledChanged, &LoggingModel::storageChanged,
                              &LoggingModel::activityChanged, &LoggingModel::exportOutcomeChanged,
                              &LoggingModel::sendResultChanged, &LoggingModel::timeframeChanged}) {
        connect(&logging_, signal, this, &LoggingSettingsView::render);
    }
    render();
}

LoggingSettingsView::~LoggingSettingsView() {
    // The polling task holds the model and the sleeper but not the view, so it may still wind down
    // after the view has gone.
    polling_.cancel();
}

QGroupBox* LoggingSettingsView::makeLoggingSection() {
    auto* box = settings::section(QStringLiteral("Logging"), this);
    auto* rows = settings::sectionLayout(box);

    enabled_ = new QCheckBox(QStringLiteral("Keep a detailed log"), box);
    enabled_->setObjectName(QStringLiteral("logging-enabled"));
    // Fires for the user's clicks; render() blocks the signal when it sets the box itself.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { logging_.setEnabled(on); });
    rows->addWidget(enabled_);
    // platformWording() receives the text with %1 still in it, and the day count is filled in
    // afterwards. The sentence follows FileLogWriter::retentionDays, so changing that constant
    // needs no change here.
    rows->addWidget(settings::secondaryText(
        platformWording(
            QStringLiteral("Save connection, browsing, and download diagnostics on this Mac. Logs are "
                           "kept for %1 days. Nothing is sent automatically."))
            .arg(FileLogWriter::retentionDays),
        box));

    sinceRow_ = new QWidget(box);
    since_ = new QLabel(sinceRow_);
    since_->setObjectName(QStringLiteral("logging-since"));
    auto* sinceLayout = settings::labelledRow(QStringLiteral("Logging since"), since_);
    sinceLayout->setContentsMargins(0, 0, 0, 0);
    sinceRow_->setLayout(sinceLayout);
    rows->addWidget(sinceRow_);

    auto* storageRow = new QHBoxLayout();
    storage_ = settings::secondaryText(QString(), box);
    storage_->setObjectName(QStringLiteral("logging-storage"));
    storage_->setWordWrap(false);
    showFolder_ = settings::smallButton(platformWording(QStringLiteral("Show in Finder")), box);
    showFolder_->setObjectName(QStringLiteral("logging-show-folder"));
    connect(showFolder_, &QPushButton::clicked, this,
            [this] { services_.reveal(logging_.writer()->directory()); });
    delete_ = settings::smallButton(QStringLiteral("Delete Logs"), box);
    delete_->setObjectName(QStringLiteral("logging-delete"));
    // The lambda captures nothing and takes the model as a parameter, because a coroutine's
    // parameters are copied into its frame while captures would stay in the lambda object, which
    // can be gone after the first suspension. The handle isn't kept, so hiding the tab doesn't
    // cancel a deletion through polling_.
    connect(delete_, &QPushButton::clicked, this, [this] {
        TaskHandle::start(
            [](std::stop_token, QPointer<LoggingModel> logging) -> QCoro::Task<> {
                if (logging) {
                    co_await logging->deleteLogs();
                }
            },
            QPointer(&logging_));
    });
    storageRow->addWidget(storage_);
    storageRow->addStretch(1);
    storageRow->addWidget(showFolder_);
    storageRow->addWidget(delete_);
    rows->addLayout(storageRow);

    storageError_ = settings::secondaryText(QString(), box);
    storageError_->setObjectName(QStringLiteral("logging-storage-error"));
    settings::showAsError(storageError_, true);
    settings::makeSelectable(storageError_);
    rows->addWidget(storageError_);

    settings::addFooter(
        box, QStringLiteral("Logs include server addresses and file paths. Passwords, private keys, "
                            "passphrases, and file contents are never logged. Console diagnostics "
                            "remain available when file logging is off."));
    return box;
}

QGroupBox* LoggingSettingsView::makeExportSection() {
    auto* box = settings::section(QStringLiteral("Export"), this);
    auto* rows = settings::sectionLayout(box);

    auto* includeRow = new QHBoxLayout();
    include_ = new QComboBox(box);
    include_->setObjectName(QStringLiteral("logging-include"));
    // Items are added in the order of allLogDurations, so an item's index is also its position in
    // that array. The handler below and render() both rely on this; sorting or inserting items
    // here alone would select the wrong timeframe.
    for (const LogDuration duration : allLogDurations) {
        include_->addItem(
            QString::fromUtf8(title(duration).data(), static_cast<qsizetype>(title(duration).size())));
    }
    // QComboBox emits activated for a choice by the user, not for setCurrentIndex(), so render()
    // doesn't come back through here.
    connect(include_, &QComboBox::activated, this,
            [this](int index) { logging_.setDuration(allLogDurations.at(static_cast<std::size_t>(index))); });
    includeRow->addWidget(new QLabel(QStringLiteral("Include"), box));
    includeRow->addStretch(1);
    includeRow->addWidget(include_);
    rows->addLayout(includeRow);

    // Both editors and their labels sit in one widget, so render() can hide or disable the custom
    // range as a whole.
    customRange_ = new QWidget(box);
    auto* range = new QFormLayout(customRange_);
    range->setContentsMargins(0, 0, 0, 0);
    from_ = dateTimeEdit("logging-from", customRange_);
    through_ = dateTimeEdit("logging-through", customRange_);
    range->addRow(QStringLiteral("From"), from_);
    range->addRow(QStringLiteral("Through"), through_);
    connect(from_, &QDateTimeEdit::dateTimeChanged, this,
            [this](const QDateTime& value) { logging_.setStartDate(toDate(value)); });
    connect(through_, &QDateTimeEdit::dateTimeChanged, this,
            [this](const QDateTime& value) { logging_.setEndDate(toDate(value)); });
    rows->addWidget(customRange_);

    rows->addWidget(settings::secondaryText(
        QStringLiteral(
            "Export a ZIP containing entries from the selected timeframe and a short report about the "
            "app and your connections. You can export saved logs while logging is off."),
        box));

    const ActionRow exportRow = addActionRow(rows, box, QStringLiteral("Exporting\u2026"),
                                             QStringLiteral("Export Logs\u2026"), "logging-export");
    exportProgress_ = exportRow.progress;
    exporting_ = exportRow.busy;
    export_ = exportRow.button;
    connect(export_, &QPushButton::clicked, this, &LoggingSettingsView::exportLogs);

    const OutcomeRow result =
        addOutcomeRow(rows, box, "logging-result", platformWording(QStringLiteral("Show Export in Finder")),
                      "logging-show-export");
    resultRow_ = result.row;
    result_ = result.text;
    showExport_ = result.button;
    connect(showExport_, &QPushButton::clicked, this, [this] {
        // The path is read from the model at the click, not captured when the row was built, so
        // the button reveals the latest export.
        if (const auto& url = logging_.exportURL()) {
            services_.reveal(*url);
        }
    });
    return box;
}

QGroupBox* LoggingSettingsView::makeSendSection() {
    auto* box = settings::section(QStringLiteral("Send to Support"), this);
    box->setObjectName(QStringLiteral("logging-send-section"));
    auto* rows = settings::sectionLayout(box);
    rows->addWidget(
        settings::secondaryText(QStringLiteral("Send the same ZIP to Quillmere support with your "
                                               "description of the problem. Nothing is sent until you "
                                               "press Send."),
                                box));

    const ActionRow sendRow = addActionRow(rows, box, QStringLiteral("Sending\u2026"),
                                           QStringLiteral("Send Logs\u2026"), "logging-send");
    sendProgress_ = sendRow.progress;
    sending_ = sendRow.busy;
    send_ = sendRow.button;
    connect(send_, &QPushButton::clicked, this, &LoggingSettingsView::openSendSheet);

    const OutcomeRow sent =
        addOutcomeRow(rows, box, "logging-sent", QStringLiteral("Copy Reference"), "logging-copy-reference");
    sentRow_ = sent.row;
    sent_ = sent.text;
    connect(sent.button, &QPushButton::clicked, this, [this] {
        // Reads the current result at the click and copies just the reference, not the sentence
        // shown beside it. With no result, or with a failed one, the clipboard is left alone.
        if (const auto& result = logging_.sendResult()) {
            if (const auto* sent = std::get_if<LogsSent>(&*result)) {
                QGuiApplication::clipboard()->setText(QString::fromStdString(sent->reference));
            }
        }
    });
    return box;
}

// Writes every changing value from the model into the widgets and may be called at any time, as it
// depends on nothing from earlier calls.
void LoggingSettingsView::render() {
    const bool busy = logging_.isBusy();
    // Shared by export and send. With 3 files, an idle model and a valid range it is false and
    // both buttons are enabled; with 0 files, which is also the model's state before its first
    // count, it is true.
    const bool unavailable = logging_.fileCount() == 0 || busy || logging_.hasInvalidCustomRange();

    {
        // Without the blocker, setChecked() would emit toggled and send the model's own value back
        // to it as if the user had clicked.
        const QSignalBlocker blocker(enabled_);
        enabled_->setChecked(logging_.isEnabled());
    }
    sinceRow_->setVisible(logging_.enabledAt().has_value());
    if (const auto& at = logging_.enabledAt()) {
        since_->setText(QLocale().toString(toDateTime(*at), QLocale::ShortFormat));
    }
    storage_->setText(QString::number(logging_.fileCount()) + QStringLiteral(" files \u00b7 ") +
                      byteText(logging_.byteCount()));
    showFolder_->setEnabled(logging_.fileCount() > 0);
    // Deletion covers every file whatever the timeframe, so unlike export it stays available when
    // the custom range is invalid.
    delete_->setEnabled(logging_.fileCount() > 0 && !busy);
    storageError_->setVisible(logging_.storageError().has_value());
    storageError_->setText(QString::fromStdString(logging_.storageError().value_or("")));

    const bool custom = logging_.duration() == LogDuration::custom;
    {
        // Setting an editor would otherwise emit dateTimeChanged and write the date back with its
        // fraction of a millisecond cut off. The model could take that for a new value and signal
        // again, calling render() from within itself.
        const QSignalBlocker includeBlocker(include_);
        const QSignalBlocker fromBlocker(from_);
        const QSignalBlocker throughBlocker(through_);
        const auto position = std::find(allLogDurations.begin(), allLogDurations.end(), logging_.duration());
        // The distance from the start of the array is the item index: a duration in third place
        // gives 2.
        include_->setCurrentIndex(static_cast<int>(position - allLogDurations.begin()));
        from_->setDateTime(toDateTime(logging_.startDate()));
        through_->setDateTime(toDateTime(logging_.endDate()));
    }
    // The timeframe controls are locked during an export, but not during a deletion or a send.
    include_->setEnabled(!logging_.isExporting());
    customRange_->setVisible(custom);
    customRange_->setEnabled(!logging_.isExporting());
    exportProgress_->setVisible(logging_.isExporting());
    exporting_->setVisible(logging_.isExporting());
    export_->setEnabled(!unavailable);

    resultRow_->setVisible(logging_.resultMessage().has_value());
    result_->setText(QString::fromStdString(logging_.resultMessage().value_or("")));
    settings::showAsError(result_, logging_.exportFailed());
    // Depends on the path, not on the message, so a result line without an exported file has no
    // reveal button.
    showExport_->setVisible(logging_.exportURL().has_value());

    if (send_ != nullptr) {
        sendProgress_->setVisible(logging_.isSending());
        sending_->setVisible(logging_.isSending());
        send_->setEnabled(!unavailable);
        const auto& result = logging_.sendResult();
        // Null both when nothing has been sent and when the last send failed, so this row appears
        // for a success alone.
        const auto* sent = result ? std::get_if<LogsSent>(&*result) : nullptr;
        sentRow_->setVisible(sent != nullptr);
        if (sent != nullptr) {
            // Passing both texts to one arg() call replaces the markers in a single pass, so a
            // percent sign followed by a digit in the first text can't be mistaken for the second
            // marker.
            sent_->setText(QStringLiteral("Sent %1. Your reference is %2.")
                               .arg(byteText(sent->bytes), QString::fromStdString(sent->reference)));
        }
    }
}

void LoggingSettingsView::exportLogs() {
    // Taken before the task starts, so the report describes the app as it was at the click, not
    // after the user has finished with the save panel.
    std::string report = model_.diagnosticSummary();
    TaskHandle::start(
        [](std::stop_token, QPointer<LoggingModel> logging, std::string report,
           QPointer<QWidget> window) -> QCoro::Task<> {
            if (logging) {
                co_await logging->exportLogs(std::move(report), window);
            }
        },
        QPointer(&logging_), std::move(report), QPointer<QWidget>(window()));
}

void LoggingSettingsView::openSendSheet() {
    if (services_.account == nullptr) {
        return;
    }
    // Clears the earlier outcome first, so the row with an old reference disappears before a new
    // attempt.
    logging_.clearSendResult();
    auto* sheet = new SendLogsSheet(model_, *services_.account, window());
    // The view keeps no pointer to the sheet; it frees itself when closed. open() returns at once,
    // so nothing after it may assume that logs were sent.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void LoggingSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Leaves a running poll alone. A cancelled one counts as over even if it is still finishing a
    // count: the new task has its own stop token, and the old one ends at its next check.
    if (polling_.isFinished() || polling_.isCancelled()) {
        polling_ = TaskHandle::start(pollStorage, QPointer(&logging_), model_.sleeper());
    }
}

void LoggingSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    polling_.cancel();
}

} // namespace quillmere
