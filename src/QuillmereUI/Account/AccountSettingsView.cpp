/*
 * Shows the account and support sections of the settings and turns clicks into calls on the
 * AccountModel. The constructor builds the widgets once; after that showState() derives their
 * visibility, texts and enabled state from the model whenever the account or the activity changes.
 * Notices travel separately: noticeChanged() and showEvent() copy the model's notice into
 * `shown_`, and presentNotice() puts it in an alert whose closing clears it in the model. The view
 * holds the model by reference, so the model must outlive it.
 */
#include "QuillmereUI/Account/AccountSettingsView.h"

#include "QuillmereUI/Toolkit/AlertWidth.h"
#include "QuillmereUI/Toolkit/PlatformWording.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

constexpr int headerIconSize = 16;

// Passes the length along, since a string_view need not end in a null character.
QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// A person in a circle, drawn for desktops whose icon theme lacks one.
QIcon personIcon(const QColor& color) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 4));
    // The pen is 4 wide and centred on the outline, so the ring covers 2 to 62 of the 64 pixels
    // and is not cut off at the edge.
    painter.drawEllipse(QRectF(4, 4, 56, 56));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Head and shoulders share the ring's centre line: 22 + 20 / 2 = 32, and the shoulders run
    // from 14 to 50.
    painter.drawEllipse(QRectF(22, 14, 20, 20));
    QPainterPath shoulders;
    shoulders.moveTo(14, 52);
    shoulders.cubicTo(18, 36, 46, 36, 50, 52);
    shoulders.closeSubpath();
    painter.drawPath(shoulders);
    return QIcon(pixmap);
}

// An envelope, drawn for desktops whose icon theme lacks one.
QIcon envelopeIcon(const QColor& color) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawRoundedRect(QRectF(6, 14, 52, 36), 4, 4);
    // The flap starts and ends just inside the body's corners and meets at x = 32, the middle of a
    // body that spans 6 to 58.
    painter.drawPolyline(QPolygonF({QPointF(8, 17), QPointF(32, 36), QPointF(56, 17)}));
    return QIcon(pixmap);
}

// A section's header: its icon and its title.
QWidget* sectionHeader(const QIcon& icon, const QString& title) {
    // Made without a parent; the layout it is added to takes it over.
    auto* header = new QWidget;
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(2, 0, 0, 0);
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(icon.pixmap(headerIconSize, headerIconSize));
    auto* titleLabel = new QLabel(title);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    layout->addWidget(iconLabel);
    layout->addWidget(titleLabel);
    layout->addStretch();
    return header;
}

// Text for secondary information, in the palette's muted colour.
void makeSecondary(QLabel* label) {
    QPalette palette = label->palette();
    // Reads one palette role and writes another, so repeated calls, as showState() makes for the
    // e-mail label, give the same colour.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

// Lets the user copy the value by mouse or keyboard, with the text cursor as the hint.
void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

QLabel* plainLabel(const QString& value, const char* objectName) {
    auto* label = new QLabel(value);
    // Names and addresses come from the account, so they are shown literally; QLabel would
    // otherwise guess whether a text is rich text.
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(objectName);
    return label;
}

// The small busy indicator beside the buttons.
QProgressBar* busyIndicator(const char* objectName) {
    auto* indicator = new QProgressBar;
    indicator->setObjectName(objectName);
    // An empty range makes Qt draw a moving bar without a percentage, as the length of a service
    // call is unknown.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(48, 10);
    return indicator;
}

// A window-modal warning alert over `window`, with texts that are never read as markup. Sized to its texts
// (sizeAlertToText) once they are set.
QMessageBox* accountAlert(QWidget* window, const char* objectName) {
    auto* alert = new QMessageBox(window);
    alert->setObjectName(objectName);
    alert->setIcon(QMessageBox::Warning);
    // Blocks only the window it belongs to, and open() returns at once, so the event loop and the
    // model's coroutines go on.
    alert->setWindowModality(Qt::WindowModal);
    alert->setTextFormat(Qt::PlainText);
    return alert;
}

} // namespace

AccountSettingsView::AccountSettingsView(AccountModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeAccountSection());
    layout->addSpacing(8);
    layout->addWidget(makeSupportSection());
    layout->addStretch();
    connect(&model_, &AccountModel::accountChanged, this, &AccountSettingsView::showState);
    connect(&model_, &AccountModel::activityChanged, this, &AccountSettingsView::showState);
    connect(&model_, &AccountModel::noticeChanged, this, &AccountSettingsView::noticeChanged);
    // Last, because it uses the widgets made above. A notice already waiting in the model is left
    // to showEvent(), when there is a window to attach the alert to.
    showState();
}

QWidget* AccountSettingsView::makeAccountSection() {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    const QColor iconColor = palette().color(QPalette::WindowText);
    // The drawn icon is the fallback for a theme without this name. Its colour is read once, here,
    // and does not follow a later palette change.
    layout->addWidget(sectionHeader(QIcon::fromTheme("avatar-default-symbolic", personIcon(iconColor)),
                                    QStringLiteral("Account")));
    auto* box = new QGroupBox;
    box->setObjectName("account-section");
    auto* content = new QVBoxLayout(box);
    content->setContentsMargins(12, 8, 12, 8);
    // Both blocks sit in the same box; showState() shows one and hides the other.
    content->addWidget(makeSignedInBlock());
    content->addWidget(makeSignedOutBlock());
    layout->addWidget(box);
    return section;
}

QWidget* AccountSettingsView::makeSignedInBlock() {
    signedInBlock_ = new QWidget;
    signedInBlock_->setObjectName("account-signed-in");
    auto* layout = new QVBoxLayout(signedInBlock_);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);

    name_ = plainLabel({}, "account-name");
    QFont medium = name_->font();
    medium.setWeight(QFont::Medium);
    name_->setFont(medium);
    email_ = plainLabel({}, "account-email");
    layout->addWidget(name_);
    layout->addWidget(email_);

    // The buttons share one container, so showState() can disable them together while an operation
    // runs.
    signedInActions_ = new QWidget;
    signedInActions_->setObjectName("account-signed-in-actions");
    auto* row = new QHBoxLayout(signedInActions_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* signOut = new QPushButton(QStringLiteral("Sign Out"));
    signOut->setObjectName("account-sign-out");
    // The returned task is dropped on purpose: a QCoro task starts at once and finishes by itself,
    // and its outcome comes back through the model's signals.
    connect(signOut, &QPushButton::clicked, this, [this] { model_.signOut(); });
    leavingProgress_ = busyIndicator("account-leaving-progress");
    auto* deleteAccount = new QPushButton(QStringLiteral("Delete Account\u2026"));
    deleteAccount->setObjectName("account-delete");
    // Goes through a confirmation first, unlike signing out.
    connect(deleteAccount, &QPushButton::clicked, this, &AccountSettingsView::confirmDeletion);
    row->addWidget(signOut);
    row->addWidget(leavingProgress_);
    row->addStretch();
    row->addWidget(deleteAccount);
    layout->addWidget(signedInActions_);
    return signedInBlock_;
}

// Serves two states: no account, and an account whose session has expired. The second adds its own
// caption and a Sign Out button, since the account is still stored.
QWidget* AccountSettingsView::makeSignedOutBlock() {
    signedOutBlock_ = new QWidget;
    signedOutBlock_->setObjectName("account-signed-out");
    auto* layout = new QVBoxLayout(signedOutBlock_);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);

    caption_ = plainLabel({}, "account-caption");
    caption_->setWordWrap(true);
    QFont callout = caption_->font();
    // Slightly smaller than the body text: a 10 point font becomes 9.2 points.
    callout.setPointSizeF(callout.pointSizeF() * 0.92);
    caption_->setFont(callout);
    makeSecondary(caption_);
    layout->addWidget(caption_);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    signIn_ = makeSignInButton();
    signingInProgress_ = busyIndicator("account-signing-in-progress");
    signingInLabel_ = plainLabel(QStringLiteral("Signing in\u2026"), "account-signing-in");
    signingInLabel_->setFont(callout);
    makeSecondary(signingInLabel_);
    expiredSignOut_ = new QPushButton(QStringLiteral("Sign Out"));
    expiredSignOut_->setObjectName("account-expired-sign-out");
    // The same call as in the signed-in block; with an expired session the model skips the service
    // and only forgets the account.
    connect(expiredSignOut_, &QPushButton::clicked, this, [this] { model_.signOut(); });
    row->addWidget(signIn_);
    row->addWidget(signingInProgress_);
    row->addWidget(signingInLabel_);
    row->addStretch();
    row->addWidget(expiredSignOut_);
    layout->addLayout(row);
    return signedOutBlock_;
}

// The browser form's button: white on a dark appearance, black on a light one, as the appearance is when
// the pane is made.
QPushButton* AccountSettingsView::makeSignInButton() {
    auto* button = new QPushButton(QStringLiteral("Sign in with Apple"));
    button->setObjectName("account-sign-in");
    button->setFixedSize(signInButtonSize);
    // Lightness runs from 0 to 255 and 128 splits it: a window colour of #202020 has 32 and counts
    // as dark, #f0f0f0 has 240 and counts as light.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    button->setProperty("darkAppearance", dark);
    button->setStyleSheet(
        dark ? QStringLiteral(
                   "QPushButton { background: white; color: black; border: none; border-radius: 6px;"
                   " font-weight: 600; } QPushButton:disabled { background: #c8c8c8; color: #707070; }")
             : QStringLiteral(
                   "QPushButton { background: black; color: white; border: none; border-radius: 6px;"
                   " font-weight: 600; } QPushButton:disabled { background: #6e6e6e; color: #c8c8c8; }"));
    // The button is made in either case, so showState() can use `signIn_` without a null check. An
    // explicitly hidden widget stays hidden when its parent is shown, and enabling it does not
    // bring it back.
    if (model_.client().identity().channel == DistributionChannel::direct) {
        // window() is asked at the click, when the pane sits in its final window. The QPointer
        // turns null if that window is destroyed during the sign-in.
        connect(button, &QPushButton::clicked, this,
                [this] { model_.signInWithAppleInBrowser(QPointer<QWidget>(window())); });
    } else {
        // The store channel signs in through a native provider, which this platform does not have.
        button->hide();
    }
    return button;
}

QWidget* AccountSettingsView::makeSupportSection() {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    const QColor iconColor = palette().color(QPalette::WindowText);
    layout->addWidget(sectionHeader(QIcon::fromTheme("mail-unread-symbolic", envelopeIcon(iconColor)),
                                    QStringLiteral("Support")));
    auto* box = new QGroupBox;
    box->setObjectName("support-section");
    auto* form = new QFormLayout(box);
    form->setContentsMargins(12, 8, 12, 8);

    auto* address = plainLabel(text(AccountModel::supportEmail), "support-address");
    makeSecondary(address);
    // Selectable so that the address can be copied into a mail program.
    makeSelectable(address);
    form->addRow(QStringLiteral("Need help?"), address);

    auto* shortID = plainLabel(QString::fromStdString(model_.device().shortID()), "device-short-id");
    // A fixed-width font keeps the characters of the identifier easy to tell apart when it is read
    // out or typed.
    shortID->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    makeSecondary(shortID);
    makeSelectable(shortID);
    auto* deviceTitle = new QLabel(platformWording(QStringLiteral("This Mac")));
    deviceTitle->setObjectName("device-title");
    const QString help = platformWording(
        QStringLiteral("How the Quillmere service knows this Mac. Mention it when you ask for help."));
    deviceTitle->setToolTip(help);
    // The same help on the title and the value, so that hovering over either explains the
    // identifier.
    shortID->setToolTip(help);
    form->addRow(deviceTitle, shortID);
    layout->addWidget(box);
    return section;
}

// Recomputes everything from the model rather than applying a change, so it can run at any time
// and in any order of signals. For example, while signing out both buttons are disabled and the
// leaving indicator shows; once the account is gone the blocks swap.
void AccountSettingsView::showState() {
    const bool signedIn = model_.isSignedIn();
    const bool expired = model_.isSessionExpired();
    const AccountModel::Activity activity = model_.activity();
    const bool idle = activity == AccountModel::Activity::idle;

    signedInBlock_->setVisible(signedIn);
    // An expired account is not signed in, so it appears in this block.
    signedOutBlock_->setVisible(!signedIn);
    if (signedIn) {
        // Dereferenced only here, because isSignedIn() implies that an account is present.
        const StoredAccount& account = *model_.account();
        name_->setText(QString::fromStdString(account.name));
        // An account can have no name; hiding the label avoids an empty line above the e-mail
        // address.
        name_->setVisible(!account.name.empty());
        const bool hasEmail = !account.email.empty();
        email_->setText(hasEmail ? QString::fromStdString(account.email)
                                 : QStringLiteral("Apple ID: Signed In"));
        if (hasEmail) {
            makeSecondary(email_);
            makeSelectable(email_);
        } else {
            // Undoes makeSecondary() and makeSelectable() from an earlier account with an address:
            // the label is reused, and the replacement sentence is not a value to copy.
            email_->setPalette(QPalette());
            email_->setTextInteractionFlags(Qt::NoTextInteraction);
            email_->unsetCursor();
        }
    }
    signedInActions_->setEnabled(idle);
    leavingProgress_->setVisible(activity == AccountModel::Activity::signingOut ||
                                 activity == AccountModel::Activity::deleting);

    caption_->setText(
        expired
            ? QStringLiteral("Your sign-in has expired. Sign in with Apple again to reach your account.")
            : platformWording(QStringLiteral("A Quillmere account is optional: everything works without one. "
                                             "Signing in links this Mac to you, so the logs you send can be "
                                             "found when you ask for help.")));
    // Disabled during every operation; the model would ignore the click anyway, as it starts
    // nothing unless idle.
    signIn_->setEnabled(idle);
    signingInProgress_->setVisible(activity == AccountModel::Activity::signingIn);
    signingInLabel_->setVisible(activity == AccountModel::Activity::signingIn);
    expiredSignOut_->setVisible(expired);
    expiredSignOut_->setEnabled(idle);
}

void AccountSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up on a notice that arrived while the pane was hidden, when noticeChanged() only
    // stored it.
    if (const auto& notice = model_.notice()) {
        shown_ = *notice;
        presentNotice();
    }
}

void AccountSettingsView::noticeChanged() {
    const auto& notice = model_.notice();
    if (!notice) {
        // The model withdrew it (a new attempt began): the alert goes with it.
        if (noticeAlert_) {
            // Disconnected before closing, so the `finished` handler does not run and clear the
            // model's notice a second time. That handler would also have deleted the alert, so
            // this branch does it itself.
            noticeAlert_->disconnect(this);
            noticeAlert_->close();
            noticeAlert_->deleteLater();
            noticeAlert_ = nullptr;
        }
        return;
    }
    // Stored before presentNotice(), which takes its texts from here.
    shown_ = *notice;
    if (isVisible()) {
        presentNotice();
    }
}

void AccountSettingsView::presentNotice() {
    // An alert still open is reused with new texts, so a later notice replaces the earlier one
    // instead of stacking a second alert.
    if (!noticeAlert_) {
        auto* alert = accountAlert(window(), "account-notice");
        alert->setStandardButtons(QMessageBox::Ok);
        // Closing it in any way dismisses the notice.
        connect(alert, &QDialog::finished, this, [this, alert] {
            // Deleted later, since this runs inside a signal of the alert itself.
            alert->deleteLater();
            // Cleared before the model is told: setNotice() leads back into noticeChanged(), which
            // must find no alert to close.
            noticeAlert_ = nullptr;
            model_.setNotice(std::nullopt);
        });
        noticeAlert_ = alert;
    }
    noticeAlert_->setWindowTitle(QString::fromStdString(shown_.title));
    noticeAlert_->setText(QString::fromStdString(shown_.title));
    noticeAlert_->setInformativeText(QString::fromStdString(shown_.text));
    sizeAlertToText(*noticeAlert_);
    // The message may be a server's text: never read as markup.
    if (auto* informative = noticeAlert_->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        informative->setTextFormat(Qt::PlainText);
    }
    noticeAlert_->open();
}

void AccountSettingsView::confirmDeletion() {
    // One confirmation at a time; a further click leaves the open one as it is.
    if (confirmation_) {
        return;
    }
    auto* confirmation = accountAlert(window(), "account-delete-confirmation");
    confirmation->setWindowTitle(QStringLiteral("Delete Your Quillmere Account?"));
    confirmation->setText(QStringLiteral("Delete Your Quillmere Account?"));
    confirmation->setInformativeText(platformWording(QStringLiteral(
        "Your account is removed from the Quillmere service and this Mac is signed out. Your saved "
        "connections, downloads and files are not touched.")));
    sizeAlertToText(*confirmation);
    QPushButton* deleteButton =
        confirmation->addButton(QStringLiteral("Delete Account"), QMessageBox::DestructiveRole);
    deleteButton->setObjectName("account-delete-confirm");
    confirmation->addButton(QMessageBox::Cancel)->setObjectName("account-delete-cancel");
    // Enter therefore cancels; deleting takes a deliberate choice of the other button.
    confirmation->setDefaultButton(QMessageBox::Cancel);
    connect(confirmation, &QDialog::finished, this, [this, confirmation, deleteButton] {
        // Escape or closing the window counts as Cancel, so only a click on the delete button
        // confirms.
        const bool confirmed = confirmation->clickedButton() == deleteButton;
        confirmation->deleteLater();
        confirmation_ = nullptr;
        if (confirmed) {
            // The model checks again that it is idle and signed in, so nothing happens if the
            // session expired while the question was open.
            model_.deleteAccount();
        }
    });
    confirmation_ = confirmation;
    confirmation->open();
}

} // namespace quillmere
