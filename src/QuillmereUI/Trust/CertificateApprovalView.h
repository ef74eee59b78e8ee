#pragma once

#include "QuillmereUI/Trust/CertificateApprovalModel.h"

#include <QDialog>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillmere {

// Declared, not included: moc cannot parse the header that Date.h includes first.
struct Date;

// The sheet that asks whether to trust a server certificate the system did not accept: why it was refused,
// for which server, whom it was issued to and by, its validity and its SHA-256 fingerprint. Cancel refuses
// the question at once; "Trust and Connect" calls `confirm`, which stores the approval through the
// application model; the answer reaches the sheet only through the queue. Escape cancels; Return and Enter
// press the focused button, and Cancel when focus is on the texts, so Return trusts only from a "Trust and
// Connect" the user moved to. While the approval is being stored both buttons are disabled and neither
// Escape nor Return does anything.
//
// The presenter opens it window-modal with open(). It keeps no state of its own beyond the request it shows,
// and closes itself once that request has left the queue; the window's close button does nothing, since only
// an answer may end the question.
class CertificateApprovalView final : public QDialog {
    Q_OBJECT

public:
    CertificateApprovalView(CertificateApprovalRequest request, CertificateApprovalModel& approval,
                            std::function<void()> confirm, QWidget* parent = nullptr);

    const CertificateApprovalRequest& request() const { return request_; }

    // The text under the title.
    static QString message(const CertificateApprovalRequest& request);
    // A validity date in the locale's medium date and short time, in the given IANA time zone (the user's
    // when empty).
    static QString dateText(const Date& date, const QLocale& locale = QLocale(),
                            const QString& timeZone = {});

    // Escape: refuses, as Cancel does, except while the approval is being stored.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildContent();
    QWidget* makeHeader();
    QWidget* makeDetails();
    QWidget* makeFingerprintBox();
    QWidget* makeButtonRow();
    void showSavingState();
    void showError();
    // The sheet is exactly as tall as its content at its fixed width.
    void fitHeight();
    void closeWhenAnswered();

    const CertificateApprovalRequest request_;
    const QPointer<CertificateApprovalModel> approval_;
    const std::function<void()> confirm_;
    QLabel* error_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* trust_ = nullptr;
};

} // namespace quillmere
