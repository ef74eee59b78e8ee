#include "QuillmereUI/Trust/SharedErrorAlert.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"
#include "QuillmereUI/Trust/CertificateApprovalView.h"
#include "QuillmereUI/Trust/TrustSheets.h"

#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace quillmere {

namespace {

SharedErrorAlert::Presenters presentersOf(QuillmereModel& model) {
    return {[&model](const UUID& token) { model.addErrorPresenter(token); },
            [&model](const UUID& token) { model.removeErrorPresenter(token); },
            [&model](const UUID& token) {
                return model.presentsErrors(token);
            }};
}

} // namespace

SharedErrorAlert::SharedErrorAlert(QWidget* window, QuillmereModel& model,
                                   CertificateSheetFactory sheetFactory)
    : SharedErrorAlert(window, model, presentersOf(model), std::move(sheetFactory)) {
    connect(&model, &QuillmereModel::errorPresentersChanged, this, &SharedErrorAlert::presentersChanged);
}

SharedErrorAlert::SharedErrorAlert(QWidget* window, QuillmereModel& model, Presenters presenters,
                                   CertificateSheetFactory sheetFactory)
    : QObject(window), window_(window), model_(model), approvals_(model.certificateApprovals()),
      presenters_(std::move(presenters)), sheetFactory_(std::move(sheetFactory)) {
    setObjectName(QStringLiteral("shared-error-alert"));
    window->installEventFilter(this);
    connect(&model_, &QuillmereModel::errorMessageChanged, this, &SharedErrorAlert::messageChanged);
    connect(&approvals_, &CertificateApprovalModel::requestsChanged, this, &SharedErrorAlert::update);
    if (window->isVisible()) {
        appear();
    }
}

SharedErrorAlert::~SharedErrorAlert() {
    // The window is going: its dialogs go with it, and nothing they report now is the user's answer.
    destroying_ = true;
    for (QDialog* dialog : {static_cast<QDialog*>(alert_.data()), sheet_.data()}) {
        if (dialog != nullptr) {
            dialog->disconnect(this);
        }
    }
    disappear();
}

SharedErrorAlert* SharedErrorAlert::attach(QWidget* window, QuillmereModel& model) {
    CertificateSheetFactory sheets = [&model](const CertificateApprovalRequest& request, QWidget* parent) {
        std::function<void()> confirm = modelCertificateConfirmation(model, request);
        return new CertificateApprovalView(request, model.certificateApprovals(), std::move(confirm), parent);
    };
    return new SharedErrorAlert(window, model, std::move(sheets));
}

bool SharedErrorAlert::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        if (event->type() == QEvent::Show) {
            appear();
        } else if (event->type() == QEvent::Hide && !event->spontaneous()) {
            // A spontaneous hide is the window being minimised: it stays registered.
            disappear();
        }
    }
    return QObject::eventFilter(watched, event);
}

void SharedErrorAlert::appear() {
    if (registered_) {
        return;
    }
    registered_ = true;
    if (const auto& message = model_.errorMessage()) {
        shown_ = QString::fromStdString(*message);
    }
    presenters_.add(token_);
    update();
}

void SharedErrorAlert::disappear() {
    if (!registered_) {
        return;
    }
    registered_ = false;
    presenters_.remove(token_);
    update();
}

void SharedErrorAlert::messageChanged() {
    // Every registered window keeps the latest text, so the one that takes over later has it already.
    if (const auto& message = model_.errorMessage()) {
        shown_ = QString::fromStdString(*message);
    }
    update();
}

void SharedErrorAlert::update() {
    if (destroying_) {
        return;
    }
    const bool presents = registered_ && presenters_.presents(token_);
    updateSheet(presents);
    updateAlert(presents);
}

void SharedErrorAlert::updateSheet(bool presents) {
    const auto& requests = approvals_.requests();
    const std::optional<UUID> wanted =
        presents && !requests.empty() ? std::optional<UUID>(requests.front().id) : std::nullopt;
    if (sheet_ != nullptr && sheetRequest_ == wanted) {
        return;
    }
    closeSheet();
    if (!wanted || !sheetFactory_ || window_ == nullptr) {
        return;
    }
    QDialog* sheet = sheetFactory_(requests.front(), window_);
    if (sheet == nullptr) {
        return;
    }
    sheet_ = sheet;
    sheetRequest_ = wanted;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, &SharedErrorAlert::sheetFinished);
    sheet->open();
}

void SharedErrorAlert::updateAlert(bool presents) {
    const bool wanted = presents && approvals_.requests().empty() && model_.errorMessage().has_value();
    if (!wanted) {
        closeAlert();
        return;
    }
    if (alert_ != nullptr) {
        alert_->setText(shown_);
        return;
    }
    if (window_ == nullptr) {
        return;
    }
    auto* alert = new QMessageBox(window_);
    alert->setObjectName(QStringLiteral("shared-error-alert-box"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QStringLiteral("Quillmere"));
    alert->setTextFormat(Qt::PlainText);
    alert->setText(shown_);
    QPushButton* ok = alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("shared-error-alert-ok"));
    alert->setDefaultButton(ok);
    alert->setEscapeButton(ok);
    alert_ = alert;
    connect(alert, &QDialog::finished, this, &SharedErrorAlert::alertFinished);
    alert->open();
}

void SharedErrorAlert::closeAlert() {
    closeQuietly(std::exchange(alert_, nullptr));
}

void SharedErrorAlert::closeSheet() {
    sheetRequest_.reset();
    closeQuietly(std::exchange(sheet_, nullptr));
}

void SharedErrorAlert::closeQuietly(QDialog* dialog) {
    if (dialog == nullptr) {
        return;
    }
    // Not the user's dismissal: whatever the dialog reports as it goes, now or later, is no longer heard.
    // done() and not close(): the certificate sheet refuses close events, since only an answer ends its
    // question, and a sheet left open would later report its end as if it were the sheet shown now.
    dialog->disconnect(this);
    dialog->done(QDialog::Rejected);
}

void SharedErrorAlert::alertFinished() {
    alert_ = nullptr;
    // The user's dismissal, by OK or otherwise: the message has been read. `shown_` keeps the words, so
    // the closing alert never goes blank.
    model_.setErrorMessage(std::nullopt);
}

void SharedErrorAlert::sheetFinished() {
    sheet_ = nullptr;
    sheetRequest_.reset();
    // Dismissed without an answer, the question is still first in the queue and comes back; answered, the
    // queue has moved on and the next question (or the waiting message) shows.
    QMetaObject::invokeMethod(this, &SharedErrorAlert::update, Qt::QueuedConnection);
}

} // namespace quillmere
