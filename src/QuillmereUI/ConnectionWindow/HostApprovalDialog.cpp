/*
 * Builds a fixed-size, window-modal dialog that shows a server's address and key fingerprint and
 * asks whether to go on. The `changed` flag of the challenge selects the title, the advice and the
 * title colour; the rest is the same in both cases. The constructor stacks the parts in one column
 * and measures the height last, once all of them are in place. The answer leaves through two
 * callbacks: reject() runs the cancel one and closes the dialog, while the trust button only runs
 * its own.
 */
#include "QuillmereUI/ConnectionWindow/HostApprovalDialog.h"

#include "QuillmereUI/Toolkit/SymbolIcons.h"
#include "QuillmereUI/Trust/SheetStyle.h"
#include "QuillmereUI/Trust/WrappingTextView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// Used both to fix the width and to ask the layout for its height; the two must agree or wrapped
// text would be measured for the wrong width.
constexpr int sheetWidth = 520;
constexpr int titleSymbolSize = 24;
constexpr int titlePointSizeDelta = 6;
// Dark enough to read on a light window, the colour a changed server identity is announced in.
const QColor changedOrange(0xc8, 0x5a, 0x00);

} // namespace

HostApprovalDialog::HostApprovalDialog(HostChallenge challenge, std::function<void()> cancel,
                                       std::function<void()> trust, QWidget* parent)
    : QDialog(parent), challenge_(std::move(challenge)), cancel_(std::move(cancel)),
      trust_(std::move(trust)) {
    setObjectName(QStringLiteral("host-approval"));
    setWindowTitle(title(challenge_.changed));
    setWindowModality(Qt::WindowModal);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    column->addWidget(makeTitle());

    auto* server = new WrappingTextView(serverLine(challenge_.profile), 0, this);
    server->setObjectName(QStringLiteral("host-approval-server"));
    server->setAccessibleName(tr("Server"));
    sheetStyle::makeHeadline(server);
    column->addWidget(server);

    // The class name is needed here: the new local variable `advice` already hides the method of
    // that name in its own initializer.
    QLabel* advice = sheetStyle::plainLabel(HostApprovalDialog::advice(challenge_.changed), this);
    advice->setObjectName(QStringLiteral("host-approval-advice"));
    advice->setWordWrap(true);
    sheetStyle::makeSecondary(advice);
    column->addWidget(advice);

    column->addWidget(makeFingerprintBox());
    column->addWidget(makeButtons());
    setFixedWidth(sheetWidth);
    // Must come after the last widget is added, since the height is fixed from what the layout
    // holds now.
    fitHeight();
}

QString HostApprovalDialog::title(bool changed) {
    return changed ? tr("Server Identity Changed") : tr("Trust This Server?");
}

QString HostApprovalDialog::advice(bool changed) {
    return changed ? tr("Verify this new fingerprint with the server administrator before continuing.")
                   : tr("Compare this fingerprint with the server's SSH host key before connecting.");
}

QString HostApprovalDialog::serverLine(const ConnectionProfile& profile) {
    // Passing both values to one arg() call replaces them in a single pass, so a "%2" inside the
    // host would stay as it is. Host "example.com" and port 22 give "example.com:22".
    return tr("%1:%2").arg(QString::fromStdString(profile.host), QString::number(profile.port));
}

QColor HostApprovalDialog::titleColour(bool changed, const QPalette& palette) {
    // The warning colour is the same under every palette; the ordinary title follows the palette's
    // text colour.
    return changed ? changedOrange : palette.color(QPalette::WindowText);
}

QWidget* HostApprovalDialog::makeTitle() {
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    const QColor colour = titleColour(challenge_.changed, palette());

    auto* symbol = new QLabel(row);
    symbol->setObjectName(QStringLiteral("host-approval-symbol"));
    // Rendering for the device pixel ratio keeps the symbol sharp: at a ratio of 2, the 24-unit
    // symbol gets 48 pixels a side.
    symbol->setPixmap(symbolIcon("lock.shield", colour)
                          .pixmap(QSize(titleSymbolSize, titleSymbolSize), devicePixelRatioF()));
    symbol->setFixedSize(titleSymbolSize, titleSymbolSize);
    line->addWidget(symbol);

    QLabel* title = sheetStyle::plainLabel(HostApprovalDialog::title(challenge_.changed), row);
    title->setObjectName(QStringLiteral("host-approval-title"));
    title->setWordWrap(true);
    sheetStyle::makeTitle(title, titlePointSizeDelta);
    // Works on a copy of the label's palette, so only the text colour changes and the other roles
    // stay as they were.
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, colour);
    title->setPalette(titlePalette);
    // The stretch gives the title all the width the symbol leaves, and a long title wraps within
    // it.
    line->addWidget(title, 1);
    return row;
}

QWidget* HostApprovalDialog::makeFingerprintBox() {
    auto* box = new sheetStyle::RoundedBox(this);
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(8);
    QLabel* caption = sheetStyle::plainLabel(tr("SHA-256 fingerprint"), box);
    sheetStyle::makeCallout(caption);
    sheetStyle::makeSecondary(caption);
    stack->addWidget(caption);
    // A fingerprint has no spaces for a label to wrap at; this view wraps anywhere and can be copied.
    auto* fingerprint = new WrappingTextView(QString::fromStdString(challenge_.fingerprint), 0, box);
    fingerprint->setObjectName(QStringLiteral("host-approval-fingerprint"));
    fingerprint->setAccessibleName(tr("SHA-256 fingerprint"));
    fingerprint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    stack->addWidget(fingerprint);
    return box;
}

QWidget* HostApprovalDialog::makeButtons() {
    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);

    // Each button answers Return and Enter while it has focus. From anywhere else they press Cancel: a
    // dialog without a default of its own would make the first button it finds the default, and that may be
    // "Trust and Connect".
    auto* cancel = new QPushButton(tr("Cancel"), buttons);
    cancel->setObjectName(QStringLiteral("host-approval-cancel"));
    cancel->setAutoDefault(true);
    cancel->setDefault(true);
    // reject() is virtual, so the click runs the override below, including the cancel callback.
    connect(cancel, &QPushButton::clicked, this, &HostApprovalDialog::reject);
    row->addWidget(cancel);
    cancelButton_ = cancel;

    auto* trust = new QPushButton(tr("Trust and Connect"), buttons);
    trust->setObjectName(QStringLiteral("host-approval-trust"));
    trust->setAutoDefault(true);
    // Nothing here closes the dialog or disables the button: after the callback returns, it stays
    // open unless the callback closes it, and a further click calls again.
    connect(trust, &QPushButton::clicked, this, [this] {
        if (trust_) {
            trust_();
        }
    });
    row->addWidget(trust);
    return buttons;
}

void HostApprovalDialog::fitHeight() {
    // Makes the layout take in the widgets just added before it is measured. Wrapped labels make
    // the height depend on the width, hence the question for `sheetWidth`; the plain size hint
    // serves a layout without such items.
    layout()->activate();
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(sheetWidth)
                                                 : layout()->totalSizeHint().height());
}

void HostApprovalDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Focus goes to Cancel on each showing, so Return does not accept the server until the user
    // moves to the other button. It relies on makeButtons() having set `cancelButton_`.
    cancelButton_->setFocus(Qt::OtherFocusReason);
}

// Qt also sends Escape and closing the window through here, so those count as Cancel too. The
// callback runs while the dialog is still open, and an empty one is skipped.
void HostApprovalDialog::reject() {
    if (cancel_) {
        cancel_();
    }
    QDialog::reject();
}

} // namespace quillmere
