/*
 * Builds the sheet's widgets and keeps them in step with the ConnectionEditorModel it owns. User
 * edits go one way, from the signal handlers set up in connectInputs() to the model's setters. The
 * model's `changed` signal brings values back the other way through showModel(), which rewrites
 * the widgets from the model and refits the height. The widgets must all exist before
 * connectInputs() and the first showModel() run, since both dereference them without checks. Both
 * ways of ending the sheet, the model's `saved` signal and a cancel, pass through done(), which
 * also closes the model.
 */
#include "QuillmereUI/Trust/ConnectionEditorDialog.h"

#include "QuillmereUI/Toolkit/PlatformWording.h"
#include "QuillmereUI/Trust/SheetStyle.h"
#include "QuillmereUI/Trust/WrappingTextView.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace quillmere {

namespace {

// Used both for the fixed width and by fitHeight() to work out the matching height, so the two
// must stay the same value.
constexpr int sheetWidth = 520;
// Shared by the three sections: each has its own grid, and only the equal first column makes their
// controls line up.
constexpr int labelColumnWidth = 94;
constexpr int portFieldWidth = 58;

// The length is passed along because a string_view need not end in a null byte.
QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string std8(const QString& text) {
    return text.toStdString();
}

// The line belongs to `parent`, which deletes it.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Creates a line edit with no signals connected; connectInputs() does that later. The accessible
// name is needed because a placeholder is not a label and vanishes once text is typed.
QLineEdit* field(const char* objectName, const QString& accessibleName, const QString& prompt,
                 QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(objectName));
    edit->setAccessibleName(accessibleName);
    edit->setPlaceholderText(prompt);
    return edit;
}

// The real home folder's ".ssh", from the user database; the environment's home when that has none.
QString sshFolder() {
    // The entry points into storage that a later user database call may overwrite, so the path is
    // copied into a QString at once.
    const passwd* entry = ::getpwuid(::getuid());
    const QString home = entry != nullptr && entry->pw_dir != nullptr ? QString::fromLocal8Bit(entry->pw_dir)
                                                                      : QDir::homePath();
    return QDir(home).filePath(QStringLiteral(".ssh"));
}

// Sets a line edit's text only when it differs, so the cursor of the field being typed in stays put.
void showText(QLineEdit* edit, const QString& text) {
    if (edit->text() != text) {
        const QSignalBlocker blocker(edit);
        edit->setText(text);
    }
}

} // namespace

// The model is created as a child of the dialog, so it lives exactly as long as the sheet. It
// comes first, in the initializer list, because makeHeader() and the window title already ask it
// whether an existing connection is being edited.
ConnectionEditorDialog::ConnectionEditorDialog(QuillmereModel& model,
                                               std::optional<ConnectionProfile> existing, ProfileSaver saver,
                                               QWidget* parent, std::optional<AppLogger> logger)
    : QDialog(parent), editor_(new ConnectionEditorModel(model, std::move(existing), std::move(saver),
                                                         std::move(logger), this)) {
    setObjectName(QStringLiteral("connection-editor"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(editor_->existing() ? tr("Edit Connection") : tr("New Connection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    layout->addWidget(divider(this));
    layout->addWidget(makeForm());
    layout->addWidget(divider(this));
    layout->addWidget(makeFooter());
    setFixedWidth(sheetWidth);
    editor_->setWindow(this);
    // Runs after the three make functions, which create the widgets, and before the first
    // showModel(). That call fills the fields and gives the sheet its first height.
    connectInputs();
    connect(editor_, &ConnectionEditorModel::changed, this, &ConnectionEditorDialog::showModel);
    connect(editor_, &ConnectionEditorModel::saved, this, &QDialog::accept);
    showModel();
}

// Builds the icon and the two title lines. Nothing here is refreshed by showModel(): whether a
// connection is new or being edited is settled when the sheet is created.
QWidget* ConnectionEditorDialog::makeHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(24, 24, 24, 24);
    row->setSpacing(12);

    auto* icon = new QLabel(header);
    icon->setFixedSize(44, 44);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(sheetStyle::themedIcon("network-server", QStyle::SP_DriveNetIcon, this).pixmap(28, 28));
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlphaF(0.08);
    // HexArgb keeps the alpha in the style sheet colour, which the default name() would drop. A
    // highlight of #3070c0 at 0.08 becomes #143070c0, since 0.08 of 255 is about 20, or hex 14.
    icon->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border-radius: 10px; }").arg(tint.name(QColor::HexArgb)));
    row->addWidget(icon);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    QLabel* title =
        sheetStyle::plainLabel(editor_->existing() ? tr("Edit Connection") : tr("New Connection"), header);
    title->setObjectName(QStringLiteral("connection-editor-title"));
    sheetStyle::makeTitle(title, 6);
    titles->addWidget(title);
    QLabel* subtitle = sheetStyle::plainLabel(tr("Secure file transfer with SFTP or FTP over TLS"), header);
    sheetStyle::makeSecondary(subtitle);
    titles->addWidget(subtitle);
    row->addLayout(titles, 1);
    return header;
}

// Returns the section and hands its grid back through `grid`, so makeForm() can reuse one variable
// for all its sections. The section's own layout is the outer stack, with the heading first and
// the grid below it; widgets added to that stack later appear under the grid.
QWidget* ConnectionEditorDialog::makeSection(const QString& title, QGridLayout*& grid) {
    auto* section = new QWidget(this);
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    QLabel* heading = sheetStyle::plainLabel(title, section);
    sheetStyle::makeHeadline(heading);
    stack->addWidget(heading);
    grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    grid->setColumnMinimumWidth(0, labelColumnWidth);
    grid->setColumnStretch(1, 1);
    stack->addLayout(grid);
    return section;
}

// Adds a label and its control as the next row and returns the label, so that a caller whose row
// can be hidden is able to hide both parts. `control` must already have its parent, because the
// label is given the same one.
QLabel* ConnectionEditorDialog::addRow(QGridLayout* grid, const QString& label, QWidget* control) {
    // An empty QGridLayout already reports one row, so the first control lands in row 1 and row 0
    // stays empty. Later calls continue with 2, 3 and so on.
    const int row = grid->rowCount();
    QLabel* text = sheetStyle::plainLabel(label, control->parentWidget());
    text->setFixedWidth(labelColumnWidth);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sheetStyle::makeSecondary(text);
    text->setBuddy(control);
    grid->addWidget(text, row, 0);
    grid->addWidget(control, row, 1);
    return text;
}

// Creates the form's controls without values. Rows for both sign-in methods are built once and
// stay in the layout; showModel() shows the ones that fit the chosen method, so text typed for one
// method is not lost by switching to the other.
QWidget* ConnectionEditorDialog::makeForm() {
    auto* form = new QWidget(this);
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(24, 24, 24, 24);
    sections->setSpacing(22);

    QGridLayout* grid = nullptr;
    QWidget* server = makeSection(tr("Server"), grid);
    protocol_ = new QComboBox(server);
    protocol_->setObjectName(QStringLiteral("connection-editor-protocol"));
    protocol_->setAccessibleName(tr("Protocol"));
    for (const ConnectionProtocol protocol : allConnectionProtocols) {
        // The protocol's value travels as item data, so connectInputs() and showModel() do not
        // depend on the order of the entries.
        protocol_->addItem(qt(title(protocol)), static_cast<int>(protocol));
    }
    addRow(grid, tr("Protocol"), protocol_);
    name_ = field("connection-editor-name", tr("Connection name"), tr("My Server"), server);
    addRow(grid, tr("Name"), name_);

    // Host and port share one grid row, so they need a container of their own; its margins are
    // zero to keep the host field's edge in line with the fields above and below.
    auto* address = new QWidget(server);
    auto* addressRow = new QHBoxLayout(address);
    addressRow->setContentsMargins(0, 0, 0, 0);
    addressRow->setSpacing(8);
    host_ = field("connection-editor-host", tr("Server address"), tr("files.example.com"), address);
    host_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    addressRow->addWidget(host_, 1);
    QLabel* portLabel = sheetStyle::plainLabel(tr("Port"), address);
    sheetStyle::makeSecondary(portLabel);
    addressRow->addWidget(portLabel);
    port_ = field("connection-editor-port", tr("Port"), QString(), address);
    port_->setFixedWidth(portFieldWidth);
    portLabel->setBuddy(port_);
    addressRow->addWidget(port_);
    addRow(grid, tr("Address"), address);
    username_ = field("connection-editor-username", tr("Username"), tr("Your server username"), server);
    addRow(grid, tr("Username"), username_);
    sections->addWidget(server);

    QWidget* signIn = makeSection(tr("Authentication"), grid);
    // Left empty here. Which methods it offers depends on the protocol, so showModel() fills it.
    authentication_ = new QComboBox(signIn);
    authentication_->setObjectName(QStringLiteral("connection-editor-authentication"));
    authentication_->setAccessibleName(tr("Authentication"));
    addRow(grid, tr("Sign in with"), authentication_);
    password_ = field("connection-editor-password", tr("Password"), tr("Your server password"), signIn);
    password_->setEchoMode(QLineEdit::Password);
    passwordLabel_ = addRow(grid, tr("Password"), password_);

    keyRow_ = new QWidget(signIn);
    auto* keyLayout = new QHBoxLayout(keyRow_);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyName_ = new WrappingTextView(QString(), 1, keyRow_);
    keyName_->setObjectName(QStringLiteral("connection-editor-key-name"));
    keyName_->setAccessibleName(tr("Private key"));
    // The key name is only a readout, so Tab goes on to the button that changes it.
    keyName_->setFocusPolicy(Qt::NoFocus);
    sheetStyle::makeSecondary(keyName_);
    keyLayout->addWidget(keyName_, 1);
    keyLayout->addSpacing(4);
    chooseKey_ = new QPushButton(tr("Choose\u2026"), keyRow_);
    chooseKey_->setObjectName(QStringLiteral("connection-editor-choose-key"));
    // Return and Enter press the button that has focus, as in any dialog; from the fields they save.
    chooseKey_->setAutoDefault(true);
    keyLayout->addWidget(chooseKey_);
    keyLabel_ = addRow(grid, tr("Private key"), keyRow_);
    passphrase_ = field("connection-editor-passphrase", tr("Key passphrase"), tr("If required"), signIn);
    passphrase_->setEchoMode(QLineEdit::Password);
    passphraseLabel_ = addRow(grid, tr("Passphrase"), passphrase_);
    tlsNote_ = sheetStyle::note(tr("The server must provide a valid, trusted TLS certificate. Both sign-in "
                                   "and downloads are encrypted."),
                                signIn);
    tlsNote_->setObjectName(QStringLiteral("connection-editor-tls-note"));
    // Goes into the section's stack and not into its grid, so the note spans the full width
    // beneath the rows.
    signIn->layout()->addWidget(tlsNote_);
    keyNote_ = sheetStyle::note(tr("OpenSSH Ed25519 or unencrypted PEM ECDSA keys."), signIn);
    keyNote_->setObjectName(QStringLiteral("connection-editor-key-note"));
    signIn->layout()->addWidget(keyNote_);
    sections->addWidget(signIn);

    QWidget* downloads = makeSection(tr("Downloads"), grid);
    folder_ = field("connection-editor-folder", tr("Starting folder"), tr("Home folder"), downloads);
    addRow(grid, tr("Starting folder"), folder_);
    auto* limitRow = new QWidget(downloads);
    auto* limitLayout = new QHBoxLayout(limitRow);
    limitLayout->setContentsMargins(0, 0, 0, 0);
    limitLayout->setSpacing(6);
    limit_ = new QSpinBox(limitRow);
    limit_->setObjectName(QStringLiteral("connection-editor-limit"));
    limit_->setAccessibleName(tr("Concurrent transfer limit"));
    // The same bounds that the model clamps to, so the spin box cannot show a number that the
    // model would then change.
    limit_->setRange(static_cast<int>(ConcurrencyLimit::lowerBound),
                     static_cast<int>(ConcurrencyLimit::upperBound));
    limitLayout->addWidget(limit_);
    QLabel* perWindow = sheetStyle::plainLabel(tr("at a time, per window"), limitRow);
    sheetStyle::makeSecondary(perWindow);
    limitLayout->addWidget(perWindow);
    limitLayout->addStretch(1);
    addRow(grid, tr("Transfer limit"), limitRow);
    sections->addWidget(downloads);
    return form;
}

QWidget* ConnectionEditorDialog::makeFooter() {
    auto* footer = new QWidget(this);
    auto* stack = new QVBoxLayout(footer);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);
    // No cloud service ships: the profiles stay on this computer.
    QLabel* storage = sheetStyle::note(
        platformWording(
            tr("Settings are saved on this computer. Credentials are stored securely in your keyring.")),
        footer);
    storage->setObjectName(QStringLiteral("connection-editor-storage-note"));
    stack->addWidget(storage);

    // Icon and message sit in one widget, so showModel() can hide both together and an absent
    // error takes no space in the layout.
    errorRow_ = new QWidget(footer);
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    auto* errorIcon = new QLabel(errorRow_);
    // Sized to the text's line height and aligned to the top, so the icon stays beside the first
    // line when a message takes several.
    const int iconSize = errorRow_->fontMetrics().height();
    errorIcon->setPixmap(sheetStyle::themedIcon("dialog-error", QStyle::SP_MessageBoxCritical, this)
                             .pixmap(iconSize, iconSize));
    errorLayout->addWidget(errorIcon, 0, Qt::AlignTop);
    error_ = sheetStyle::errorLabel(errorRow_);
    error_->setObjectName(QStringLiteral("connection-editor-error"));
    // The label itself stays visible; showModel() shows and hides only the row around it.
    error_->setVisible(true);
    errorLayout->addWidget(error_, 1);
    stack->addWidget(errorRow_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), footer);
    cancel_->setObjectName(QStringLiteral("connection-editor-cancel"));
    cancel_->setAutoDefault(true);
    buttons->addWidget(cancel_);
    save_ = new QPushButton(tr("Save Connection"), footer);
    save_->setObjectName(QStringLiteral("connection-editor-save"));
    // Makes Return in one of the line edits press this button. While it is disabled, Return there
    // saves nothing.
    save_->setDefault(true);
    // Wide enough for both of its titles, so the row does not move when saving starts or ends.
    const int savingWidth = save_->fontMetrics().horizontalAdvance(tr("Saving\u2026"));
    // Adds only the amount by which the saving title is wider. If the normal title measures 100
    // pixels and the saving one 60, max(0, -40) adds nothing; in a translation where the saving
    // one measures 120, it adds 20.
    save_->setMinimumWidth(save_->sizeHint().width() +
                           std::max(0, savingWidth - save_->fontMetrics().horizontalAdvance(save_->text())));
    buttons->addWidget(save_);
    stack->addLayout(buttons);
    return footer;
}

// Uses `activated` and `textEdited`, which fire for the user's actions and not for
// setCurrentIndex() or setText(). Values written by showModel() therefore do not come back as
// edits. This matters most for the password and passphrase: a loaded secret echoed back as an edit
// could be marked as typed by the user.
void ConnectionEditorDialog::connectInputs() {
    connect(protocol_, &QComboBox::activated, this, [this](int index) {
        editor_->chooseProtocol(static_cast<ConnectionProtocol>(protocol_->itemData(index).toInt()));
    });
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editor_->setName(std8(text)); });
    connect(host_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editor_->setHost(std8(text)); });
    connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) { editor_->setPortText(text); });
    connect(username_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editor_->setUsername(std8(text)); });
    connect(authentication_, &QComboBox::activated, this, [this](int index) {
        editor_->setAuthentication(
            static_cast<AuthenticationMethod>(authentication_->itemData(index).toInt()));
    });
    connect(password_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editor_->setPassword(std8(text)); });
    connect(passphrase_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editor_->setPassphrase(std8(text)); });
    connect(folder_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editor_->setRemoteDirectory(std8(text)); });
    // Unlike the signals above, valueChanged also fires for setValue(), which is why showModel()
    // blocks the spin box's signals while it sets the limit.
    connect(limit_, &QSpinBox::valueChanged, this, [this](int value) { editor_->setLimit(value); });
    connect(chooseKey_, &QPushButton::clicked, this, &ConnectionEditorDialog::chooseKey);
    connect(cancel_, &QPushButton::clicked, this, &ConnectionEditorDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] {
        // The model's save() does not test this itself, so the check here is what keeps an
        // incomplete form, or a second save during a running one, from getting through.
        if (editor_->canSave()) {
            editor_->save();
        }
    });
}

// Opens the file panel without blocking and returns at once; the answer arrives in the `finished`
// handler. The model's choosing flag spans that time: it stops a second panel here and makes
// reject() do nothing while the panel is up.
void ConnectionEditorDialog::chooseKey() {
    if (editor_->isChoosingKey()) {
        return;
    }
    auto* panel = new QFileDialog(this, tr("Choose SSH Private Key"), sshFolder());
    panel->setObjectName(QStringLiteral("connection-editor-key-panel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    // Hidden entries are included because the starting folder's own name begins with a dot, and
    // keys may be kept in other such files and folders.
    panel->setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    panel->setLabelText(QFileDialog::Accept, tr("Use Key"));
    panel->setWindowModality(Qt::WindowModal);
    // `finished` is emitted for a cancelled panel as well as an accepted one, so endChoosingKey()
    // runs either way and the choosing flag is cleared. A cancelled panel leaves `chosen` empty,
    // and no import starts. The panel can still be read here because it is deleted only after it
    // has closed.
    connect(panel, &QFileDialog::finished, this, [this, panel](int result) {
        const QStringList files = panel->selectedFiles();
        std::optional<std::filesystem::path> chosen;
        if (result == QDialog::Accepted && !files.isEmpty()) {
            chosen = std::filesystem::path(files.front().toStdString());
        }
        editor_->endChoosingKey(std::move(chosen));
    });
    // Set before the panel opens, so there is no moment when the panel is up and the sheet can
    // still be dismissed.
    editor_->beginChoosingKey();
    panel->open();
}

// Writes the model's whole state into the widgets instead of tracking what changed. It can run
// after each keystroke, so it must leave an unchanged field untouched and must not send edits back
// to the model.
void ConnectionEditorDialog::showModel() {
    const ConnectionEditorModel& model = *editor_;
    {
        const QSignalBlocker blocker(protocol_);
        protocol_->setCurrentIndex(protocol_->findData(static_cast<int>(model.connectionProtocol())));
    }
    showText(name_, qt(model.name()));
    showText(host_, qt(model.host()));
    // Shows the text as typed and not the parsed number, so a half-typed or invalid port is not
    // rewritten under the cursor.
    showText(port_, model.portText());
    showText(username_, qt(model.username()));
    {
        const QSignalBlocker blocker(authentication_);
        const bool offersKey = model.connectionProtocol() == ConnectionProtocol::sftp;
        // The list is rebuilt only when its length is wrong. At first it holds 0 entries and gets
        // 2 for SFTP or 1 otherwise; switching from SFTP to another protocol finds 2 where 1 is
        // wanted and rebuilds it. Other refreshes leave the list alone. A further method would
        // need this test changed along with the entries.
        if (authentication_->count() != (offersKey ? 2 : 1)) {
            authentication_->clear();
            authentication_->addItem(tr("Password"), static_cast<int>(AuthenticationMethod::password));
            if (offersKey) {
                authentication_->addItem(tr("SSH Private Key"),
                                         static_cast<int>(AuthenticationMethod::privateKey));
            }
        }
        // chooseProtocol() falls back to the password method when it leaves SFTP, so the method
        // looked up here is still in the shorter list.
        authentication_->setCurrentIndex(authentication_->findData(static_cast<int>(model.authentication())));
    }
    const bool usesKey = model.authentication() == AuthenticationMethod::privateKey;
    // Label and control are hidden separately because they are two cells of the grid; hiding only
    // one would leave half a row behind.
    passwordLabel_->setVisible(!usesKey);
    password_->setVisible(!usesKey);
    keyLabel_->setVisible(usesKey);
    keyRow_->setVisible(usesKey);
    passphraseLabel_->setVisible(usesKey);
    passphrase_->setVisible(usesKey);
    showText(password_, qt(model.password()));
    showText(passphrase_, qt(model.passphrase()));
    keyName_->setFullText(qt(model.keyName()));
    chooseKey_->setEnabled(!model.isChoosingKey());
    tlsNote_->setVisible(model.connectionProtocol() != ConnectionProtocol::sftp);
    keyNote_->setVisible(usesKey);
    showText(folder_, qt(model.remoteDirectory()));
    {
        const QSignalBlocker blocker(limit_);
        limit_->setValue(model.limit());
    }
    error_->setText(model.error() ? qt(*model.error()) : QString());
    errorRow_->setVisible(model.error().has_value());
    cancel_->setEnabled(!model.isChoosingKey());
    save_->setText(model.isSaving() ? tr("Saving\u2026") : tr("Save Connection"));
    save_->setEnabled(model.canSave());
    // Must come last, since the rows, notes and error shown or hidden above decide the height.
    fitHeight();
}

// Makes the sheet as tall as its visible content. activate() first redoes the layout, so that rows
// just shown or hidden are counted. Where wrapped text makes the height depend on the width, the
// height is computed for the sheet's fixed width; otherwise the plain size hint is enough.
void ConnectionEditorDialog::fitHeight() {
    layout()->activate();
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(sheetWidth)
                                                 : layout()->totalSizeHint().height());
}

void ConnectionEditorDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window can receive more than one show event. The focus and the credential load belong to
    // the first one; repeating them would move the cursor away and load again over a form already
    // being edited.
    if (!shownOnce_) {
        shownOnce_ = true;
        name_->setFocus(Qt::OtherFocusReason);
        editor_->startLoading();
    }
}

// Escape, Cancel and the window's close button all arrive here. While the key panel is open the
// call is dropped, so the sheet is not closed beneath its own panel. Otherwise QDialog::reject()
// goes on to done().
void ConnectionEditorDialog::reject() {
    if (!editor_->isChoosingKey()) {
        QDialog::reject();
    }
}

// Both accept() and reject() end here, which makes it the one place to stop a credential load that
// is still running. The model is closed before the base class hides the dialog and reports the
// result.
void ConnectionEditorDialog::done(int result) {
    editor_->close();
    QDialog::done(result);
}

} // namespace quillmere
