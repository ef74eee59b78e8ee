/*
 * Builds the sheet's widgets once in the constructor and afterwards changes their state through
 * render(), which reads the logging model each time instead of keeping a copy. Typing passes
 * through descriptionChanged(), which applies the length limit before it redraws, while the
 * model's activity, result and timeframe signals call render() directly. send() hands the texts to
 * a task that awaits the logging model and closes the sheet on success. The reply address goes to
 * the model's defaults as it is edited, so a later sheet starts with it.
 */
#include "QuillmereUI/Settings/SendLogsSheet.h"

#include "QuillmereBackend/DiagnosticDescription.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereLogging/LogExportTypes.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Settings/DiagnosticsSubmitter.h"
#include "QuillmereUI/Settings/LoggingModel.h"
#include "QuillmereUI/Settings/SettingsStyle.h"

#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// `count` is a QString size, so it counts UTF-16 units: a character outside the basic plane, such
// as a grinning face emoji, adds two.
QString limitText(qsizetype count) {
    return QStringLiteral("Limit: %1/%2").arg(count).arg(DiagnosticDescription::maximumLength);
}

} // namespace

SendLogsSheet::SendLogsSheet(QuillmereModel& model, DiagnosticsSubmitter& account, QWidget* parent)
    : QDialog(parent), model_(model), logging_(model.logging()), account_(account) {
    setFixedSize(520, 540);
    // The subtitle starts empty because render(), called at the end of this constructor, writes it
    // for the current timeframe through summary_.
    auto* layout = settings::sheetLayout(this, QStringLiteral("Send Logs to Support"), QString(), &summary_);
    summary_->setObjectName(QStringLiteral("send-summary"));

    auto* form = new QVBoxLayout();
    form->setContentsMargins(20, 16, 20, 16);
    form->setSpacing(12);
    auto* problem = settings::section(QStringLiteral("Describe the Problem"), this);
    description_ = new QPlainTextEdit(problem);
    description_->setObjectName(QStringLiteral("send-description"));
    description_->setMinimumHeight(110);
    // Tab moves on to the address field instead of typing a tab character.
    description_->setTabChangesFocus(true);
    counter_ = settings::secondaryText(limitText(0), problem);
    counter_->setObjectName(QStringLiteral("send-counter"));
    settings::sectionLayout(problem)->addWidget(description_, 1);
    settings::sectionLayout(problem)->addWidget(counter_);
    form->addWidget(problem, 1);

    auto* reply = settings::section(QStringLiteral("Reply To"), this);
    auto* emailRow = new QFormLayout();
    email_ = new QLineEdit(reply);
    email_->setObjectName(QStringLiteral("send-email"));
    email_->setPlaceholderText(QStringLiteral("optional"));
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    // With nothing stored the field stays empty, which lets showEvent() suggest the account's
    // address.
    email_->setText(QString::fromStdString(
        model.defaults()->stringValue(std::string(supportEmailKey)).value_or(std::string())));
    emailRow->addRow(QStringLiteral("Email"), email_);
    settings::sectionLayout(reply)->addLayout(emailRow);
    settings::addFooter(reply,
                        QStringLiteral("Only used to answer you about this report. Leave it empty to send "
                                       "without one."));
    form->addWidget(reply);
    layout->addLayout(form, 1);
    layout->addWidget(settings::divider(this));

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(20, 20, 20, 20);
    failure_ = new QLabel(this);
    failure_->setObjectName(QStringLiteral("send-failure"));
    // The message comes from the send result, so it is shown literally and not read as rich text.
    failure_->setTextFormat(Qt::PlainText);
    failure_->setWordWrap(true);
    // The sheet's size is fixed, so a long message gets at most three lines instead of squeezing
    // the form above it.
    failure_->setMaximumHeight(failure_->fontMetrics().lineSpacing() * 3);
    settings::showAsError(failure_, true);
    progress_ = settings::busyIndicator(this);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("send-cancel"));
    // Focused, it answers Return and Enter as any dialog's button does; from elsewhere Return sends.
    cancel_->setAutoDefault(true);
    send_ = new QPushButton(QStringLiteral("Send"), this);
    send_->setObjectName(QStringLiteral("send-send"));
    send_->setDefault(true);
    buttons->addWidget(failure_, 1);
    buttons->addStretch(0);
    buttons->addWidget(progress_);
    buttons->addWidget(cancel_);
    buttons->addWidget(send_);
    layout->addLayout(buttons);

    connect(description_, &QPlainTextEdit::textChanged, this, &SendLogsSheet::descriptionChanged);
    // textEdited reports the user's edits but not setText(), so filling the field from code does
    // not write to the defaults. Clearing the field stores an empty string.
    connect(email_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.defaults()->set(std::string(supportEmailKey), text.toStdString());
    });
    connect(cancel_, &QPushButton::clicked, this, &SendLogsSheet::reject);
    connect(send_, &QPushButton::clicked, this, &SendLogsSheet::send);
    connect(&logging_, &LoggingModel::activityChanged, this, &SendLogsSheet::render);
    connect(&logging_, &LoggingModel::sendResultChanged, this, &SendLogsSheet::render);
    connect(&logging_, &LoggingModel::timeframeChanged, this, &SendLogsSheet::render);
    // The first pass fills the summary and disables Send while the description is empty. A send
    // already running in the logging model shows as busy from the start.
    render();
}

// The result stands in the middle of the summary's sentence, hence the lower case: a title "Last 2
// Hours" gives "the last 2 hours".
QString SendLogsSheet::timeframePhrase(LogDuration duration) {
    switch (duration) {
    case LogDuration::everything:
        return QStringLiteral("every day it has kept");
    case LogDuration::custom:
        return QStringLiteral("the dates you chose");
    default:
        return QStringLiteral("the ") +
               QString::fromUtf8(title(duration).data(), static_cast<qsizetype>(title(duration).size()))
                   .toLower();
    }
}

void SendLogsSheet::reject() {
    if (logging_.isSending()) {
        return;
    }
    QDialog::reject();
}

void SendLogsSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The suggestion is made at the first show only, so an address the user has cleared does not
    // return when the same sheet is shown again.
    if (suggestedAddress_) {
        return;
    }
    suggestedAddress_ = true;
    if (email_->text().isEmpty()) {
        const std::string address = account_.accountEmail();
        email_->setText(QString::fromStdString(address));
        // Stored here explicitly, because the setText() above does not emit textEdited.
        model_.defaults()->set(std::string(supportEmailKey), address);
    }
}

// Text over the limit is replaced by its shortened form, and that replacement emits textChanged
// again. The nested call updates the counter and the buttons, so the outer one returns without
// doing so.
void SendLogsSheet::descriptionChanged() {
    const QString text = description_->toPlainText();
    if (static_cast<std::size_t>(text.size()) > DiagnosticDescription::maximumLength) {
        const QString limited = QString::fromStdString(DiagnosticDescription::limited(text.toStdString()));
        description_->setPlainText(limited); // comes back here once, within the limit
        // setPlainText() leaves the cursor at the start; without this, further typing would go in
        // front of the text.
        description_->moveCursor(QTextCursor::End);
        return;
    }
    counter_->setText(limitText(text.size()));
    render();
}

// Spaces and line breaks alone do not count as a description. The trimming serves this test only;
// send() passes the text as typed.
bool SendLogsSheet::hasDescription() const {
    return !unicode::trimmingWhitespaceAndNewlines(description_->toPlainText().toStdString()).empty();
}

void SendLogsSheet::render() {
    summary_->setText(
        QStringLiteral("Quillmere sends its log for %1 and a short report about the app and your "
                       "connections. Logs include server addresses and file paths, and never "
                       "passwords, private keys or file contents.")
            .arg(timeframePhrase(logging_.duration())));
    const bool sending = logging_.isSending();
    progress_->setVisible(sending);
    cancel_->setEnabled(!sending);
    send_->setEnabled(!sending && hasDescription());
    const auto& result = logging_.sendResult();
    // No result and a result of another kind both give null here, so the label appears for a
    // failure and is cleared otherwise.
    const auto* failed = result ? std::get_if<LogsSendFailed>(&*result) : nullptr;
    failure_->setVisible(failed != nullptr);
    failure_->setText(failed != nullptr ? QString::fromStdString(failed->message) : QString());
}

void SendLogsSheet::send() {
    // Repeats the condition that enables the button, so that a call arriving by another way cannot
    // start a second send or an empty one.
    if (logging_.isSending() || !hasDescription()) {
        return;
    }
    // Taken before the task starts, so the report describes the application at the moment of the
    // click.
    std::string report = model_.diagnosticSummary();
    // The lambda captures nothing and gets everything as parameters: a coroutine keeps its
    // parameters in its own frame, while captures would vanish with the closure during a
    // suspension. The QPointers turn null if the sheet or the logging model is destroyed
    // meanwhile.
    TaskHandle::start(
        [](std::stop_token, QPointer<SendLogsSheet> sheet, QPointer<LoggingModel> logging,
           DiagnosticsSubmitter* account, std::string report, std::string description,
           std::string email) -> QCoro::Task<> {
            if (!logging) {
                co_return;
            }
            const bool sent =
                co_await logging->send(std::move(report), std::move(description), std::move(email), account);
            // The sheet is tested after the await because it may have gone during it. A failure
            // needs nothing here, as render() shows it when the model's result changes.
            if (sent && sheet) {
                sheet->accept();
            }
        },
        QPointer(this), QPointer(&logging_), &account_, std::move(report),
        description_->toPlainText().toStdString(), email_->text().toStdString());
}

} // namespace quillmere
