/*
 * Shows one certificate question as a window-modal sheet and passes the user's decision on. The
 * sheet does not decide when it is finished: Cancel and Escape resolve the request with false,
 * Trust calls the supplied callback, and the sheet closes once the model no longer lists the
 * request. While an approval is being saved, both buttons are disabled and Escape does nothing.
 * Width is fixed and height is computed from the layout, so a change to the error text has to be
 * followed by a new fit.
 */
#include "QuillmereUI/Trust/CertificateApprovalView.h"

#include "QuillmereCore/Date.h"
#include "QuillmereUI/Toolkit/VisibleServerText.h"
#include "QuillmereUI/Trust/SheetStyle.h"
#include "QuillmereUI/Trust/WrappingTextView.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <unicode/udat.h>
#include <unicode/ustring.h>

namespace quillmere {

namespace {

constexpr int sheetWidth = 520;
// Limits the values in the details grid, some of which are the server's own text, so a long name
// cannot push the buttons far down.
constexpr int valueLineLimit = 3;
constexpr char approvedBeforeMessage[] =
    "This server presented a certificate you have not approved. Confirm the new certificate before "
    "continuing.";
// The apostrophe is outside ASCII, so this text has to be read as UTF-8, as message() does.
constexpr char adviceSuffix[] = " Confirm it with the server\u2019s administrator before trusting it.";

struct DateFormatCloser {
    void operator()(UDateFormat* format) const { udat_close(format); }
};

// Passes the length explicitly, because a string_view need not end in a null character.
QString fromStd(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

CertificateApprovalView::CertificateApprovalView(CertificateApprovalRequest request,
                                                 CertificateApprovalModel& approval,
                                                 std::function<void()> confirm, QWidget* parent)
    : QDialog(parent), request_(std::move(request)), approval_(&approval), confirm_(std::move(confirm)) {
    setObjectName(QStringLiteral("tls-certificate-sheet"));
    setWindowTitle(tr("Trust This Certificate?"));
    setWindowModality(Qt::WindowModal);
    // No close button: the question ends only with an answer.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                   ~Qt::WindowCloseButtonHint & ~Qt::WindowContextHelpButtonHint);
    // The content comes before the connections and the first updates, because those slots use the
    // label, progress bar and buttons created here.
    buildContent();
    connect(&approval, &CertificateApprovalModel::isSavingChanged, this,
            &CertificateApprovalView::showSavingState);
    connect(&approval, &CertificateApprovalModel::errorChanged, this, &CertificateApprovalView::showError);
    connect(&approval, &CertificateApprovalModel::requestsChanged, this,
            &CertificateApprovalView::closeWhenAnswered);
    // The signals report only changes, so the current state is read once here. A sheet opened
    // while the model is saving or holds an error then starts out right.
    showSavingState();
    showError();
    fitHeight();
}

QString CertificateApprovalView::message(const CertificateApprovalRequest& request) {
    // A profile with approved certificates gets the message about a new certificate, whatever the
    // issue with this one is. The issue's own text is used only when nothing has been approved for
    // the profile.
    if (!request.profile.approvedCertificates().empty()) {
        return QString::fromUtf8(approvedBeforeMessage);
    }
    return fromStd(TLSCertificate::message(request.certificate.issue())) + QString::fromUtf8(adviceSuffix);
}

// Formats through ICU with a medium date and a short time. An empty timeZone selects ICU's default
// zone. If ICU cannot open the format, Qt's short format takes over; if only the formatting fails,
// the result is an empty string.
QString CertificateApprovalView::dateText(const Date& date, const QLocale& locale, const QString& timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    const std::u16string zone = timeZone.toStdU16String();
    const QByteArray localeName = locale.name().toUtf8();
    std::unique_ptr<UDateFormat, DateFormatCloser> format(
        udat_open(UDAT_SHORT, UDAT_MEDIUM, localeName.constData(),
                  zone.empty() ? nullptr : reinterpret_cast<const UChar*>(zone.data()),
                  zone.empty() ? 0 : static_cast<int32_t>(zone.size()), nullptr, 0, &status));
    if (U_FAILURE(status)) {
        return locale.toString(
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.timeIntervalSince1970() * 1000.0)),
            QLocale::ShortFormat);
    }
    // ICU counts milliseconds since 1970 as a double, so 86400.5 seconds becomes 86400500.
    const UDate milliseconds = date.timeIntervalSince1970() * 1000.0;
    UChar buffer[128];
    // A text longer than 128 units sets a failure status and ends in the empty result below. One
    // of exactly 128 has no terminator, which is harmless because the length is passed on.
    const int32_t length = udat_format(format.get(), milliseconds, buffer, 128, nullptr, &status);
    if (U_FAILURE(status)) {
        return {};
    }
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer), length);
}

void CertificateApprovalView::buildContent() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->addWidget(makeHeader());

    QLabel* message = sheetStyle::plainLabel(CertificateApprovalView::message(request_), this);
    message->setObjectName(QStringLiteral("tls-certificate-message"));
    message->setWordWrap(true);
    layout->addWidget(message);

    layout->addWidget(makeDetails());
    layout->addWidget(makeFingerprintBox());

    QLabel* note = sheetStyle::note(tr("Your approval is saved for this exact certificate and server. A "
                                       "different certificate will need approval again. The connection "
                                       "remains encrypted."),
                                    this);
    layout->addWidget(note);

    error_ = sheetStyle::errorLabel(this);
    error_->setObjectName(QStringLiteral("tls-certificate-error"));
    layout->addWidget(error_);
    layout->addWidget(makeButtonRow());

    setFixedWidth(sheetWidth);
}

// The labels wrap, so the height they need depends on the width. The layout is activated first to
// take in pending changes, such as an error that was just shown or hidden, and is then measured at
// the fixed sheet width.
void CertificateApprovalView::fitHeight() {
    layout()->activate();
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(sheetWidth)
                                                 : layout()->totalSizeHint().height());
}

QWidget* CertificateApprovalView::makeHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* icon = new QLabel(header);
    const int iconSize = 40;
    icon->setPixmap(sheetStyle::themedIcon("security-medium", QStyle::SP_MessageBoxWarning, this)
                        .pixmap(iconSize, iconSize));
    icon->setFixedSize(iconSize, iconSize);
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    QLabel* title = sheetStyle::plainLabel(tr("Trust This Certificate?"), header);
    sheetStyle::makeTitle(title, 4);
    titles->addWidget(title);
    QLabel* name = sheetStyle::plainLabel(fromStd(request_.profile.name), header);
    name->setObjectName(QStringLiteral("tls-certificate-profile-name"));
    name->setWordWrap(true);
    sheetStyle::makeSecondary(name);
    titles->addWidget(name);
    row->addLayout(titles, 1);
    return header;
}

// Builds the label and value pairs first and lays them out afterwards, so a date the certificate
// lacks leaves no empty row in the grid.
QWidget* CertificateApprovalView::makeDetails() {
    const ConnectionProfile& profile = request_.profile;
    const TLSCertificate& certificate = request_.certificate;
    std::vector<std::pair<QString, QString>> rows{
        {tr("Server"), fromStd(profile.host) + QLatin1Char(':') + QString::number(profile.port)},
        {tr("Protocol"), fromStd(title(profile.connectionProtocol))},
        // The certificate's names are the server's words.
        {tr("Issued to"), visibleServerText(certificate.subject())},
        {tr("Issued by"),
         certificate.issuer().empty() ? tr("Unknown issuer") : visibleServerText(certificate.issuer())},
    };
    if (certificate.validFrom()) {
        rows.emplace_back(tr("Valid from"), dateText(*certificate.validFrom()));
    }
    if (certificate.validUntil()) {
        rows.emplace_back(tr("Expires"), dateText(*certificate.validUntil()));
    }

    auto* details = new QWidget(this);
    auto* grid = new QGridLayout(details);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);
    for (int index = 0; index < static_cast<int>(rows.size()); ++index) {
        QLabel* label = sheetStyle::plainLabel(rows[index].first, details);
        label->setObjectName(QStringLiteral("tls-certificate-row-label"));
        sheetStyle::makeSecondary(label);
        grid->addWidget(label, index, 0, Qt::AlignLeft | Qt::AlignTop);
        auto* value = new WrappingTextView(rows[index].second, valueLineLimit, details);
        value->setObjectName(QStringLiteral("tls-certificate-row-value"));
        // The label and its value are separate widgets, so the value carries the label's text as
        // its accessible name for screen readers.
        value->setAccessibleName(rows[index].first);
        grid->addWidget(value, index, 1);
    }
    return details;
}

QWidget* CertificateApprovalView::makeFingerprintBox() {
    auto* box = new sheetStyle::RoundedBox(this);
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(6);
    QLabel* caption = sheetStyle::plainLabel(tr("SHA-256 fingerprint"), box);
    sheetStyle::makeHeadline(caption);
    stack->addWidget(caption);
    auto* fingerprint =
        new WrappingTextView(QString::fromStdString(request_.certificate.sha256Fingerprint()), 0, box);
    fingerprint->setObjectName(QStringLiteral("tls-certificate-fingerprint"));
    fingerprint->setAccessibleName(tr("SHA-256 fingerprint"));
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Slightly smaller than the sheet's own font: at 10 points the fingerprint is set in 9.
    monospaced.setPointSizeF(font().pointSizeF() * 0.9);
    fingerprint->setFont(monospaced);
    stack->addWidget(fingerprint);
    return box;
}

QWidget* CertificateApprovalView::makeButtonRow() {
    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);

    progress_ = new QProgressBar(buttons);
    progress_->setObjectName(QStringLiteral("tls-certificate-progress"));
    // Equal minimum and maximum make Qt show a busy indicator, since saving reports no progress in
    // steps.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(64, 12);
    row->addWidget(progress_);
    row->addStretch(1);

    cancel_ = new QPushButton(tr("Cancel"), buttons);
    cancel_->setObjectName(QStringLiteral("tls-certificate-cancel"));
    // Return refuses unless the user has moved the focus to the other button, so trusting takes a
    // deliberate step.
    cancel_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // While an approval is being stored, a refusal would remove the request and answer its
        // callers with false in the middle of the save.
        if (approval_ && !approval_->isSaving()) {
            approval_->resolve(request_.id, false);
        }
    });
    row->addWidget(cancel_);

    trust_ = new QPushButton(tr("Trust and Connect"), buttons);
    trust_->setObjectName(QStringLiteral("tls-certificate-trust"));
    // Return and Enter press it only while it has focus, as any focused button; Cancel stays the default
    // that Return presses from anywhere else.
    trust_->setAutoDefault(true);
    // The sheet itself never resolves a request with true. It hands over to the callback and stays
    // open, so it can show the saving state or an error until the request leaves the model.
    connect(trust_, &QPushButton::clicked, this, [this] {
        if (confirm_) {
            confirm_();
        }
    });
    row->addWidget(trust_);
    return buttons;
}

void CertificateApprovalView::showSavingState() {
    const bool saving = approval_ && approval_->isSaving();
    // Keeps its place while hidden, so the buttons do not move when saving starts.
    QSizePolicy policy = progress_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(policy);
    progress_->setVisible(saving);
    cancel_->setEnabled(!saving);
    trust_->setEnabled(!saving);
}

void CertificateApprovalView::showError() {
    // The two branches have different types, so the result is a temporary optional holding a copy
    // of the error; binding it to the const reference keeps it alive to the end of the function.
    const auto& error = approval_ ? approval_->error() : std::nullopt;
    sheetStyle::showError(error_, error ? QString::fromStdString(*error) : QString());
    // The error label changes the height the layout needs, and the fixed height would otherwise
    // keep its old value.
    fitHeight();
}

// Runs on every change of the queue, so it looks for this sheet's own id: a request added or
// removed elsewhere leaves the sheet open.
void CertificateApprovalView::closeWhenAnswered() {
    if (!approval_) {
        return;
    }
    const auto& pending = approval_->requests();
    const bool stillAsked = std::any_of(pending.begin(), pending.end(),
                                        [&](const auto& request) { return request.id == request_.id; });
    if (!stillAsked) {
        // Accepted means only that the question is over, for a refusal as well; the answer itself
        // has gone to the waiting callers through the model.
        QDialog::done(QDialog::Accepted);
    }
}

// Escape arrives here. With a model, the sheet is not closed directly: resolving the request
// signals the change, and closeWhenAnswered() then ends the dialog. With no model left there is
// nobody to answer, so the dialog just closes.
void CertificateApprovalView::reject() {
    if (!approval_) {
        QDialog::reject();
    } else if (!approval_->isSaving()) {
        approval_->resolve(request_.id, false);
    }
}

void CertificateApprovalView::closeEvent(QCloseEvent* event) {
    // The window system can ask to close a window even without a close button. Ignoring the event
    // leaves the sheet open and the question unanswered.
    event->ignore();
}

void CertificateApprovalView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Puts the focus on the refusing button each time the sheet is shown, except during saving,
    // when the button is disabled and cannot take it.
    if (cancel_->isEnabled()) {
        cancel_->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace quillmere
