#pragma once

// Qt's moc cannot parse the standard library when <array> or <compare> is the first standard header it
// meets, as it would be through UUID.h; a Qt header first avoids that.
#include <QObject>
// Apart from the line above, so that include sorting keeps that one first.
#include "QuillmereCore/UUID.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace quillmere {

class CertificateApprovalModel;
class QuillmereModel;
struct CertificateApprovalRequest;

// The one place where failures that no view shows in place reach the user: the application model's
// errorMessage() as an alert, and the first pending certificate question as a sheet. Every connection window
// and the All Transfers window carry one; of those on screen, only the window registered first presents,
// and when it closes the next one takes over. A window registers when it is first shown and leaves when it
// closes or is destroyed.
//
// The alert keeps the last message it has seen, so its words stay while it closes after the message was
// cleared. Only the user's dismissal clears the message: when the alert is closed because a certificate
// question came first or another window took over, the message waits. Main thread.
class SharedErrorAlert final : public QObject {
    Q_OBJECT

public:
    // How windows take turns at presenting: the model keeps the tokens in registration order and the
    // first one presents. Adding a token twice keeps it once; removing it removes every occurrence.
    struct Presenters {
        std::function<void(const UUID&)> add;
        std::function<void(const UUID&)> remove;
        std::function<bool(const UUID&)> presents;
    };
    // Makes the sheet that asks `request` of the user, parented to `window` and not yet shown; the alert
    // opens it window-modal and deletes it when it goes.
    using CertificateSheetFactory =
        std::function<QDialog*(const CertificateApprovalRequest& request, QWidget* window)>;

    // Attached to `window`, which owns it, taking turns through the model's error presenters.
    SharedErrorAlert(QWidget* window, QuillmereModel& model, CertificateSheetFactory sheetFactory);
    // As above, taking turns through `presenters`: call presentersChanged() whenever their order changes.
    SharedErrorAlert(QWidget* window, QuillmereModel& model, Presenters presenters,
                     CertificateSheetFactory sheetFactory);
    ~SharedErrorAlert() override;

    // The application's alert on `window`, taking turns through the model's error presenters, with the
    // certificate sheet whose "Trust and Connect" confirms through the model. Owned by `window`.
    static SharedErrorAlert* attach(QWidget* window, QuillmereModel& model);

    const UUID& token() const { return token_; }
    // The last message seen; what the alert shows.
    const QString& shown() const { return shown_; }
    // The alert or the sheet on screen now, else null.
    QMessageBox* alert() const { return alert_; }
    QDialog* sheet() const { return sheet_; }

public Q_SLOTS:
    void presentersChanged() { update(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void appear();
    void disappear();
    void messageChanged();
    void update();
    void updateSheet(bool presents);
    void updateAlert(bool presents);
    void closeAlert();
    void closeSheet();
    void closeQuietly(QDialog* dialog);
    void alertFinished();
    void sheetFinished();

    QPointer<QWidget> window_;
    QuillmereModel& model_;
    CertificateApprovalModel& approvals_;
    const Presenters presenters_;
    const CertificateSheetFactory sheetFactory_;
    const UUID token_ = UUID::random();
    QString shown_;
    bool registered_ = false;
    bool destroying_ = false;
    QPointer<QMessageBox> alert_;
    QPointer<QDialog> sheet_;
    std::optional<UUID> sheetRequest_;
};

} // namespace quillmere
