/*
 * Builds the remote side of a connection window and keeps it in step with a BrowserModel. User
 * actions go out to the browser or the application model, and the browser's signals come back to
 * refresh the widgets. Most of those signals end in update(), which derives one state from the
 * browser, shows the view that belongs to it and then sets the status text and the enabled
 * controls. The sort order is held in three places, the button, the table and the browser, and has
 * to be set on all of them together. Two remembered paths, the folder shown and the folder just
 * left, decide where the table scrolls after a load.
 */
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/RemotePath.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/RemoteSortButton.h"
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "QuillmereUI/Toolkit/SymbolIcons.h"
#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

namespace quillmere {

namespace {

constexpr int sideMargin = 16;
constexpr QSize toolIconSize(16, 16);

// The progress indicator on a rounded panel that floats over the table while a folder loads.
class LoadingOverlay final : public QWidget {
public:
    explicit LoadingOverlay(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("remote-loading"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(18, 18, 18, 18);
        layout->setSpacing(10);
        auto* indicator = new QProgressBar(this);
        // An equal minimum and maximum makes Qt show a busy indicator without a percentage, as the
        // length of a load is not known.
        indicator->setRange(0, 0);
        indicator->setTextVisible(false);
        indicator->setFixedWidth(140);
        auto* label = new QLabel(QStringLiteral("Loading folder\u2026"), this);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(indicator, 0, Qt::AlignHCenter);
        layout->addWidget(label);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::Window);
        fill.setAlpha(240);
        painter.setBrush(fill);
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        // Moving the edges in by half a pixel centres the 1-wide outline on whole pixels; drawn on
        // the bare rectangle, half of it would fall outside the widget and be cut off.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedHeight(1);
    return line;
}

QToolButton* iconButton(QWidget* parent, const char* objectName, std::string_view symbol,
                        const QString& help) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setIcon(symbolIcon(symbol));
    button->setIconSize(toolIconSize);
    button->setAutoRaise(true);
    button->setToolTip(help);
    return button;
}

} // namespace

// The order of the tests is the priority: a running load hides an older error, and an error hides
// entries that are still there. A pending host key question or a browser without a path counts as
// content, so that the empty-folder page is kept for a folder that was listed and has no visible
// entry.
RemotePaneState remotePaneState(const BrowserModel& browser) {
    if (browser.isLoading()) {
        return RemotePaneState::loading;
    }
    if (browser.error()) {
        return RemotePaneState::failed;
    }
    if (!browser.visibleEntries().empty() || browser.challenge() || browser.path().empty()) {
        return RemotePaneState::content;
    }
    return RemotePaneState::empty;
}

// The last value of each result says whether the failure page offers Edit Connection. It is true
// where different connection settings could help, as with a rejected password, and false for an
// interrupted connection, where reconnecting is the remedy offered. Kinds without a text of their
// own fall out of the switch and show the failure's message.
BrowserFailurePresentation presentationOf(const BrowserFailure& failure) {
    switch (failure.kind) {
    case BrowserFailure::Kind::authentication:
        return {
            QStringLiteral("Authentication Failed"), "person.crop.circle.badge.exclamationmark",
            failure.authentication == AuthenticationMethod::privateKey
                ? QStringLiteral(
                      "The server rejected the username or SSH key. Choose Edit Connection to check "
                      "the username, key, and passphrase.")
                : QStringLiteral("The server rejected the username or password. Choose Edit Connection to "
                                 "correct them, then try again."),
            true};
    case BrowserFailure::Kind::credentialsMissing:
        return {QStringLiteral("Credentials Unavailable"), "person.crop.circle.badge.exclamationmark",
                QString::fromUtf8(RemoteError::credentialsMissing().what()), true};
    case BrowserFailure::Kind::interrupted:
        return {
            QStringLiteral("Could Not Open Folder"), "wifi.exclamationmark",
            QStringLiteral("The connection was interrupted. Reconnect to load this folder. Queued downloads "
                           "retry automatically."),
            false};
    case BrowserFailure::Kind::unreachable:
        return {
            QStringLiteral("Could Not Open Folder"), "wifi.exclamationmark",
            QStringLiteral("The server could not be reached. Check that it is running and that the "
                           "connection's server and port are right, then reconnect. Queued downloads retry "
                           "automatically."),
            true};
    case BrowserFailure::Kind::other:
        break;
    }
    return {QStringLiteral("Could Not Open Folder"), "wifi.exclamationmark",
            QString::fromStdString(failure.message), false};
}

// The widgets are built first because everything after uses them. The sort reaches the browser
// before its signals are connected and before the first listing is shown, so setting it up sends
// nothing back into a half-filled pane.
RemoteFilesPane::RemoteFilesPane(QuillmereModel& model, BrowserModel& browser, ConnectionInstance instance,
                                 RemoteSort sort, QWidget* parent)
    : QWidget(parent), model_(model), browser_(browser), instance_(std::move(instance)) {
    setObjectName(QStringLiteral("remote-files-pane"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildTitleRow(column);
    buildPathBar(column);
    column->addWidget(divider(this));
    buildContent(column);
    column->addWidget(divider(this));
    buildStatusBar(column);

    sortButton_->setSort(sort);
    table_->setSort(sort);
    browser_.setListingOrder(sort);
    bindBrowser();
    showListing();
    showSelection();
    showPathInput();
    showHidden_->setChecked(browser_.showHidden());
    // Set before update(), which would otherwise take a folder the browser already has for a newly
    // opened one and scroll the table.
    shownFolder_ = browser_.path();
    update();
}

RemoteFilesPane::~RemoteFilesPane() = default;

// --- Layout
// ---------------------------------------------------------------------------------------------------

void RemoteFilesPane::buildTitleRow(QVBoxLayout* column) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(sideMargin, 12, sideMargin, 8);
    auto* title = new QLabel(QStringLiteral("Remote Files"), row);
    title->setTextFormat(Qt::PlainText);
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    title->setFont(headline);
    downloadButton_ =
        new QPushButton(symbolIcon("arrow.down.to.line"), QStringLiteral("Download\u2026"), row);
    downloadButton_->setObjectName(QStringLiteral("remote-download"));
    downloadButton_->setIconSize(toolIconSize);
    downloadButton_->setAutoDefault(false);
    layout->addWidget(title);
    layout->addStretch();
    layout->addWidget(downloadButton_);
    // The height of the content, 28, plus the layout's top and bottom margins, 12 and 8, which
    // makes 48. A change to the margins above has to be made here too.
    row->setFixedHeight(28 + 12 + 8);
    column->addWidget(row);
    connect(downloadButton_, &QPushButton::clicked, this, [this] { download(browser_.selectedEntries()); });
}

void RemoteFilesPane::buildPathBar(QVBoxLayout* column) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(sideMargin, 0, sideMargin, 12);
    layout->setSpacing(8);
    const QKeySequence enclosingKey(Qt::CTRL | Qt::Key_Up);
    enclosingButton_ = iconButton(
        row, "remote-enclosing", "chevron.left",
        QStringLiteral("Enclosing folder (%1)").arg(enclosingKey.toString(QKeySequence::NativeText)));
    // The shortcut clicks the button, so it does nothing while update() keeps the button disabled.
    enclosingButton_->setShortcut(enclosingKey);
    enclosingButton_->setAccessibleName(QStringLiteral("Enclosing folder"));
    pathField_ = new QLineEdit(row);
    pathField_->setObjectName(QStringLiteral("remote-path"));
    pathField_->setPlaceholderText(QStringLiteral("Remote folder"));
    pathField_->setAccessibleName(QStringLiteral("Remote folder"));
    pathField_->setClearButtonEnabled(false);
    refreshButton_ = iconButton(row, "remote-refresh", "arrow.clockwise", QStringLiteral("Refresh folder"));
    refreshButton_->setAccessibleName(QStringLiteral("Refresh folder"));
    sortButton_ = new RemoteSortButton(row);
    sortButton_->setIconSize(toolIconSize);
    layout->addWidget(enclosingButton_);
    layout->addWidget(pathField_, 1);
    layout->addWidget(refreshButton_);
    layout->addWidget(sortButton_);
    row->setFixedHeight(24 + 12);
    column->addWidget(row);

    connect(enclosingButton_, &QToolButton::clicked, this, &RemoteFilesPane::goToEnclosingFolder);
    connect(refreshButton_, &QToolButton::clicked, this, &RemoteFilesPane::refresh);
    // The field shows the path's controls written out; what the user edits is read back to the server's
    // own bytes, so that an edited path still names folders whose names hold them.
    connect(pathField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { browser_.setPathInput(serverTextFromVisible(text)); });
    // Loads the browser's text instead of the field's: the field holds the written-out form, while
    // pathInput() has been turned back into the server's bytes by the edit handler above.
    connect(pathField_, &QLineEdit::returnPressed, this, [this] { loadFolder(browser_.pathInput()); });
    connect(sortButton_, &RemoteSortButton::sortChosen, this, &RemoteFilesPane::userSortChanged);
}

void RemoteFilesPane::buildContent(QVBoxLayout* column) {
    auto* area = new QWidget(this);
    auto* grid = new QGridLayout(area);
    grid->setContentsMargins(0, 0, 0, 0);
    table_ = new RemoteTable(AppLogger("drag"), area);
    table_->setFrameShape(QFrame::NoFrame);
    loadingOverlay_ = new LoadingOverlay(area);
    failureView_ = new ContentUnavailableView(area);
    failureView_->setObjectName(QStringLiteral("remote-failure"));
    emptyView_ = new ContentUnavailableView(area);
    emptyView_->setObjectName(QStringLiteral("remote-empty"));
    emptyView_->setSymbol("folder");
    emptyView_->setTitle(QStringLiteral("This Folder Is Empty"));
    deletedView_ = new ContentUnavailableView(area);
    deletedView_->setObjectName(QStringLiteral("remote-deleted"));
    deletedView_->setSymbol("trash");
    deletedView_->setTitle(QStringLiteral("Connection Deleted"));
    // One cell: the overlay floats over the table; the failure and empty views take the table's place.
    grid->addWidget(table_, 0, 0);
    grid->addWidget(failureView_, 0, 0);
    grid->addWidget(emptyView_, 0, 0);
    grid->addWidget(deletedView_, 0, 0);
    // The alignment keeps the overlay at its own size in the middle of the cell; the other views
    // have none and fill it.
    grid->addWidget(loadingOverlay_, 0, 0, Qt::AlignCenter);
    column->addWidget(area, 1);

    // The table already shows the selection it reports. The flag is up while setSelected() emits
    // selectedChanged, so the handler in bindBrowser() does not write the same selection back into
    // the table in the middle of its own change. This relies on the signal being delivered
    // directly, before the flag is lowered.
    connect(table_, &RemoteTable::selectionEdited, this, [this](const PathSet& selection) {
        forwardingSelection_ = true;
        browser_.setSelected(selection);
        forwardingSelection_ = false;
    });
    connect(table_, &RemoteTable::sortEdited, this, &RemoteFilesPane::userSortChanged);
    connect(table_, &RemoteTable::openRequested, this, &RemoteFilesPane::open);
    connect(table_, &RemoteTable::enclosingFolderRequested, this, &RemoteFilesPane::goToEnclosingFolder);
    connect(table_, &RemoteTable::downloadRequested, this, &RemoteFilesPane::download);
}

void RemoteFilesPane::buildStatusBar(QVBoxLayout* column) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(sideMargin, 0, sideMargin, 0);
    status_ = new QLabel(row);
    status_->setObjectName(QStringLiteral("remote-status"));
    status_->setTextFormat(Qt::PlainText);
    showHidden_ = new QCheckBox(QStringLiteral("Show hidden files"), row);
    showHidden_->setObjectName(QStringLiteral("remote-show-hidden"));
    // The casts give both elements one type, without which the braced list could not be deduced.
    for (QWidget* widget : {static_cast<QWidget*>(status_), static_cast<QWidget*>(showHidden_)}) {
        QFont callout = widget->font();
        callout.setPointSizeF(callout.pointSizeF() - 0.5);
        widget->setFont(callout);
        widget->setForegroundRole(QPalette::PlaceholderText);
    }
    layout->addWidget(status_);
    layout->addStretch();
    layout->addWidget(showHidden_);
    row->setFixedHeight(42);
    column->addWidget(row);
    // A click goes to the browser, whose showHiddenChanged calls setChecked() with the value the
    // box already has. Qt emits no toggled for an unchanged state, so the round trip ends there.
    connect(showHidden_, &QCheckBox::toggled, this,
            [this](bool checked) { browser_.setShowHidden(checked); });
}

void RemoteFilesPane::bindBrowser() {
    // New entries go into the table before update() runs, so the state, the counts and any
    // scrolling work on the new rows.
    connect(&browser_, &BrowserModel::entriesChanged, this, [this] {
        showListing();
        update();
    });
    connect(&browser_, &BrowserModel::showHiddenChanged, this, [this] {
        showHidden_->setChecked(browser_.showHidden());
        showListing();
        update();
    });
    connect(&browser_, &BrowserModel::selectedChanged, this, [this] {
        // Only the write back to the table is skipped; update() below still runs for the user's
        // own selection, because the count and the Download button depend on it.
        if (!forwardingSelection_) {
            showSelection();
        }
        update();
    });
    connect(&browser_, &BrowserModel::pathInputChanged, this, &RemoteFilesPane::showPathInput);
    for (const auto signal : {&BrowserModel::pathChanged, &BrowserModel::isLoadingChanged,
                              &BrowserModel::errorChanged, &BrowserModel::challengeChanged}) {
        // These signals bring no rows or text of their own to show, so deriving the state again is
        // enough.
        connect(&browser_, signal, this, &RemoteFilesPane::update);
    }
}

// --- Bindings out
// -------------------------------------------------------------------------------------------

void RemoteFilesPane::setInstance(ConnectionInstance instance) {
    instance_ = std::move(instance);
    if (deleted_) {
        update();
    }
}

void RemoteFilesPane::setConnectionDeleted(bool deleted) {
    if (deleted_ == deleted) {
        return;
    }
    deleted_ = deleted;
    update();
}

const RemoteSort& RemoteFilesPane::sort() const {
    return sortButton_->sort();
}

// Sets the order from outside without emitting sortChanged, unlike userSortChanged(), so an owner
// that applies a stored order does not get it back as a user's choice.
void RemoteFilesPane::setSort(RemoteSort sort) {
    sortButton_->setSort(sort);
    table_->setSort(sort);
    browser_.setListingOrder(sort);
}

void RemoteFilesPane::setDragHook(RemoteTable::DragHook hook) {
    table_->setDragHook(std::move(hook));
}

// Both the sort button and the table's own sorting end here. Whichever of them the choice came
// from, the other one and the browser are brought into line before the owner hears of it.
void RemoteFilesPane::userSortChanged(const RemoteSort& sort) {
    sortButton_->setSort(sort);
    table_->setSort(sort);
    browser_.setListingOrder(sort);
    Q_EMIT sortChanged(sort);
}

// --- Actions
// ------------------------------------------------------------------------------------------------

void RemoteFilesPane::loadFolder(const std::string& path) {
    if (deleted_) {
        return;
    }
    // Any load forgets the folder left behind, so a folder opened by path or double click does not
    // select a row meant for an earlier step up. goToEnclosingFolder() sets it again afterwards.
    leftFolder_.reset();
    browser_.load(path, instance_.profile, model_.connector());
}

// There is nowhere to go before a first path is known or from the root, and during a load the path
// may already name a folder whose rows have not come.
bool RemoteFilesPane::canGoToEnclosingFolder() const {
    return !browser_.path().empty() && browser_.path() != "/" && !browser_.isLoading();
}

// Checks the condition itself because the table can ask for this as well, without passing through
// the button that update() disables.
void RemoteFilesPane::goToEnclosingFolder() {
    if (canGoToEnclosingFolder()) {
        std::string left = browser_.path();
        loadFolder(RemotePath::parent(left));
        // Stored after loadFolder(), which clears it. Going up from "/srv/site/logs" loads
        // "/srv/site" and keeps "/srv/site/logs", so that showNewFolder() can select the row the
        // user came out of.
        leftFolder_ = std::move(left);
    }
}

// Serves the refresh button and the failure page's Reconnect. With no path yet, as when nothing
// was ever opened, it starts at the profile's default folder.
void RemoteFilesPane::refresh() {
    loadFolder(browser_.path().empty() ? instance_.profile.defaultRemoteDirectory : browser_.path());
}

// A file is downloaded and a folder is entered; links and other kinds do nothing when opened.
void RemoteFilesPane::open(const RemoteEntry& entry) {
    switch (entry.kind) {
    case RemoteEntryKind::file:
        download({entry});
        return;
    case RemoteEntryKind::directory:
        loadFolder(entry.path);
        return;
    case RemoteEntryKind::symbolicLink:
    case RemoteEntryKind::other:
        return;
    }
}

// The toolbar button, the table and open() all come through here, so the one check stops downloads
// from starting once the connection is deleted.
void RemoteFilesPane::download(const std::vector<RemoteEntry>& entries) {
    if (deleted_) {
        return;
    }
    // The model asks for the folder on this window and shows what fails in the error alert.
    model_.chooseDownload(entries, instance_.id, window());
}

// Prefers the model's profile with the same id, since the instance keeps a copy of its own that
// may differ from the saved one. If the model no longer lists that id, the copy is sent instead.
void RemoteFilesPane::editConnection() {
    for (const auto& profile : model_.profiles()) {
        if (profile.id == instance_.profile.id) {
            Q_EMIT editConnectionRequested(profile);
            return;
        }
    }
    Q_EMIT editConnectionRequested(instance_.profile);
}

// --- Updates
// ------------------------------------------------------------------------------------------------

void RemoteFilesPane::showListing() {
    table_->setListing(browser_.listing(), browser_.showHidden());
}

void RemoteFilesPane::showSelection() {
    table_->setSelection(browser_.selected());
}

void RemoteFilesPane::showPathInput() {
    const QString text = visibleServerText(browser_.pathInput());
    // After ordinary typing the model's text comes back equal to the field's, and setting it again
    // would needlessly reset the line edit's state, its undo history included.
    if (pathField_->text() == text) {
        return;
    }
    // The model's text may come from the user's own typing; the cursor stays where it was.
    const int cursor = pathField_->cursorPosition();
    pathField_->setText(text);
    // setText() puts the cursor at the end, so the earlier position is restored, limited to the
    // new length: a cursor at 12 ends at 4 when the text becomes "/srv".
    pathField_->setCursorPosition(std::min(cursor, static_cast<int>(text.size())));
}

// Gives "12 items" with nothing selected and "3 of 12 selected" otherwise, where 12 counts the
// visible entries. With two unreadable names the text goes on ", 2 could not be shown".
QString RemoteFilesPane::statusText() const {
    const auto visible = static_cast<long long>(browser_.visibleEntries().size());
    QString text = browser_.selected().empty()
                       ? QString::asprintf("%lld items", visible)
                       : QString::asprintf("%lld of %lld selected",
                                           static_cast<long long>(browser_.selected().size()), visible);
    // Items whose names the server wrote in a form that cannot be read are not in the table; the count says
    // the folder holds more than it shows.
    if (const std::size_t unreadable = browser_.listing()->unreadableCount(); unreadable > 0) {
        text += QString::asprintf(", %lld could not be shown", static_cast<long long>(unreadable));
    }
    return text;
}

// Reads state_, so it is right only after showState() has run for the current state; update()
// calls them in that order.
bool RemoteFilesPane::showsListing() const {
    switch (state_) {
    case RemotePaneState::content:
    case RemotePaneState::empty:
        return !browser_.path().empty();
    case RemotePaneState::loading:
        // The table still shows the folder listed before, if any.
        return !shownFolder_.empty();
    case RemotePaneState::failed:
    case RemotePaneState::deleted:
        return false;
    }
    return false;
}

// A selection alone does not enable Download: at least one visible entry has to be both selected
// and of a kind the table lets the user drag. A selection made up of other kinds gives false,
// after a walk over all visible entries.
bool RemoteFilesPane::selectionHasDownloadableEntry() const {
    const auto& selected = browser_.selected();
    if (selected.empty()) {
        return false;
    }
    // Stops at the first hit, so selecting all of a large folder costs almost nothing here.
    for (const auto& entry : browser_.visibleEntries()) {
        if (RemoteTableModel::isDraggable(entry) && selected.contains(entry.path)) {
            return true;
        }
    }
    return false;
}

// Can be called at any time and as often as needed, since it works everything out again from the
// browser and deleted_. It has the name of QWidget's repaint function and hides it, so a call to
// update() on this class does not by itself ask for a repaint.
void RemoteFilesPane::update() {
    // Deletion is tested here because the browser knows nothing of it; it outranks even a running
    // load.
    showState(deleted_ ? RemotePaneState::deleted : remotePaneState(browser_));
    // Counts only under a listing on show: a failure, a deleted connection's page or a window that has
    // listed nothing yet would otherwise keep the last folder's count, or say "0 items" of no folder.
    status_->setText(showsListing() ? statusText() : QString());
    downloadButton_->setEnabled(!deleted_ && selectionHasDownloadableEntry());
    enclosingButton_->setEnabled(!deleted_ && canGoToEnclosingFolder());
    refreshButton_->setEnabled(!deleted_ && !browser_.isLoading());
    pathField_->setEnabled(!deleted_);
    showHidden_->setEnabled(!deleted_);
    // The path is set before the entries arrive and the load ends after both: only then do the rows belong
    // to the path.
    if (!browser_.isLoading() && browser_.path() != shownFolder_) {
        // Going from "/a" to "/b" gets here once, when the load is over. Refreshing "/a" leaves
        // the path equal to shownFolder_, so the table keeps its scroll position.
        showNewFolder();
    }
}

void RemoteFilesPane::showNewFolder() {
    // Recorded before anything else, because setSelected() below can emit selectedChanged and so
    // call update() again; with the paths already equal, that inner call does not come back here.
    shownFolder_ = browser_.path();
    // Taken out and cleared in one step, so the folder left behind is used for one arrival at
    // most.
    const std::optional<std::string> left = std::exchange(leftFolder_, std::nullopt);
    // The table keeps its scroll position across listings: the bottom of a long folder would otherwise
    // open the next one somewhere in its middle, or at its end.
    if (left && RemotePath::parent(*left) == shownFolder_ && table_->reveal(*left)) {
        // Selects through the browser, not the table, so the model holds the selection and its
        // signal brings it to the table. Without a row to reveal, the code goes on to the top of
        // the list.
        browser_.setSelected(PathSet{*left});
        return;
    }
    table_->scrollToTop();
}

void RemoteFilesPane::showState(RemotePaneState state) {
    state_ = state;
    const bool tableShown = state == RemotePaneState::loading || state == RemotePaneState::content;
    // Covered first, so that a table giving up the focus leaves it with nobody rather than passing it on.
    if (state != RemotePaneState::content) {
        table_->setObscured(true);
    }
    // The page is built again only for a different failure. update() runs on many signals, and
    // rebuilding every time would replace the buttons while the user is on them.
    if (state == RemotePaneState::failed && shownFailure_ != browser_.error()) {
        shownFailure_ = browser_.error();
        // The error can be read without a test, as the failed state is given only when the browser
        // has one.
        const BrowserFailurePresentation shown = presentationOf(*browser_.error());
        failureView_->setSymbol(shown.symbol);
        failureView_->setTitle(shown.title);
        failureView_->setDescription(shown.description);
        // Buttons of the failure shown before would otherwise stay beside the new ones.
        failureView_->clearActions();
        if (shown.offersEditConnection) {
            QPushButton* edit = failureView_->addAction(QStringLiteral("Edit Connection"), true);
            edit->setObjectName(QStringLiteral("remote-edit-connection"));
            connect(edit, &QPushButton::clicked, this, &RemoteFilesPane::editConnection);
        }
        QPushButton* reconnect = failureView_->addAction(QStringLiteral("Reconnect"));
        reconnect->setObjectName(QStringLiteral("remote-reconnect"));
        connect(reconnect, &QPushButton::clicked, this, &RemoteFilesPane::refresh);
    }
    if (state == RemotePaneState::deleted) {
        // Written on every pass, so a name changed through setInstance() shows at once.
        deletedView_->setDescription(
            QStringLiteral(
                "\u201c%1\u201d was deleted, so this window no longer opens its folders. Downloads "
                "already in its list go on. To browse this server again, add it as a new "
                "connection.")
                .arg(QString::fromStdString(instance_.profile.name)));
    }
    if (state == RemotePaneState::empty) {
        // This state means no visible entry, not no entry: a folder with nothing but hidden files
        // gets the hint to turn them on, while a truly empty one gets the hint to refresh.
        emptyView_->setDescription(
            browser_.entries().empty()
                ? QStringLiteral("Files added to this folder will appear here when you refresh.")
                : QStringLiteral("Turn on Show hidden files to see the contents of this folder."));
    }
    failureView_->setVisible(state == RemotePaneState::failed);
    emptyView_->setVisible(state == RemotePaneState::empty);
    deletedView_->setVisible(state == RemotePaneState::deleted);
    table_->setVisible(tableShown);
    loadingOverlay_->setVisible(state == RemotePaneState::loading);
    if (state == RemotePaneState::loading) {
        // The overlay shares its grid cell with the table, so it is lifted above its siblings to
        // stay visible.
        loadingOverlay_->raise();
    }
    if (state == RemotePaneState::content) {
        // Uncovered last, when the table is visible again and the other views are hidden. During a
        // load the table is visible but stays obscured.
        table_->setObscured(false);
    }
}

} // namespace quillmere
