/*
 * Runs one connection window as a switch between three layouts: the startup error, the connections
 * page, and the remote files beside the transfers. Model signals lead to update(), which looks up
 * the instance carrying the window's identifier and picks the layout from it; browser signals
 * record the path, follow the saved profile and raise the host-key question. The browser lives as
 * long as the window, whereas the splitter and its panes are built for one instance and dropped
 * when the layout or the instance changes. Claiming, loading and restoration wait for the first
 * show, and goAway() ends them on an accepted close or on destruction.
 */
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ConnectionsPage.h"
#include "QuillmereUI/ConnectionWindow/DirectSaveDrag.h"
#include "QuillmereUI/ConnectionWindow/RemoteFilesPane.h"
#include "QuillmereUI/Shell/WindowOpener.h"
#include "QuillmereUI/Toolkit/ContentUnavailableView.h"
#include "QuillmereUI/Toolkit/SymbolIcons.h"

#include <QAction>
#include <QCloseEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The two minimums add up to 790, which leaves 60 of the window's minimum width of 850 for the
// splitter handle and margins. Raising either one has to stay within that.
constexpr int remoteMinimumWidth = 410;
constexpr int remoteIdealWidth = 620;
constexpr int queueMinimumWidth = 380;
constexpr int queueIdealWidth = 460;

QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

// Where the transfer list goes until the window is given one.
QWidget* queuePlaceholder(QWidget* parent) {
    auto* placeholder = new ContentUnavailableView(parent);
    placeholder->setSymbol("arrow.down.circle");
    placeholder->setTitle(QObject::tr("No Transfers"));
    return placeholder;
}

} // namespace

// The order matters: update() needs the pages and the toolbar's connection action, so it comes
// last. It also selects the first layout; until then the stack shows its first page, the startup
// error. The defaults must not be null, since the sort order is read from them here.
ConnectionWindow::ConnectionWindow(QuillmereModel& model, WindowOpener& opener, UUID windowID, Parts parts,
                                   QWidget* parent)
    : QMainWindow(parent), model_(model), opener_(opener), parts_(std::move(parts)), windowID_(windowID),
      browser_(new BrowserModel(AppLogger("browser"), this)), sort_(*model.defaults()) {
    setObjectName(QStringLiteral("connection-window-") + fromStd(windowID_.uuidString()));
    setWindowTitle(QStringLiteral("Quillmere"));
    setMinimumSize(minimumWidth, minimumHeight);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setUnifiedTitleAndToolBarOnMac(true);

    pages_ = new QStackedWidget(this);
    buildStartupErrorPage();
    // The page gets a function instead of a copy of the identifier, because restoration can give
    // the window another one later.
    connectionsPage_ = new ConnectionsPage(
        model_, [this] { return windowID_; }, pages_);
    pages_->addWidget(connectionsPage_);
    setCentralWidget(pages_);
    buildToolbar();

    connect(connectionsPage_, &ConnectionsPage::editorRequested, this,
            [this](const EditorRequest& request) { setEditorRequest(request); });
    connect(connectionsPage_, &ConnectionsPage::deleteRequested, this,
            [this](const ConnectionProfile& profile) { setDeleting(profile); });
    connect(&model_, &QuillmereModel::transfersChanged, this, [this] {
        update();
        showInstanceProfile();
        followSavedProfile();
    });
    // Handled like a transfer change: a profile that is deleted or edited alters what the window
    // may offer even when its instance stays the same.
    connect(&model_, &QuillmereModel::profilesChanged, this, [this] {
        update();
        showInstanceProfile();
        followSavedProfile();
    });
    // Each window hears this signal, so the identifier decides which one connects again.
    connect(&model_, &QuillmereModel::reconnectionRequested, this, [this](const UUID& id) {
        if (id == windowID_) {
            reconnect();
        }
    });
    connect(browser_, &BrowserModel::pathChanged, this, &ConnectionWindow::recordPath);
    // A window that browses without error keeps its server, so a failure or a changed session is
    // the moment to look at the saved profile again.
    connect(browser_, &BrowserModel::errorChanged, this, &ConnectionWindow::followSavedProfile);
    connect(browser_, &BrowserModel::sessionChanged, this, &ConnectionWindow::followSavedProfile);
    connect(browser_, &BrowserModel::challengeChanged, this, &ConnectionWindow::showHostChallenge);
    SharedErrorAlert::attach(this, model_);
    update();
}

// The body runs before the members and child widgets are destroyed, so the browser can still be
// used here.
ConnectionWindow::~ConnectionWindow() {
    // A window destroyed without being closed (the application ends) lets go all the same.
    goAway();
}

void ConnectionWindow::buildToolbar() {
    auto* toolbar = new QToolBar(tr("Toolbar"), this);
    toolbar->setObjectName(QStringLiteral("connection-toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Keeps a right click from reaching the main window, whose own menu could hide the toolbar.
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);

    QAction* newWindow = toolbar->addAction(symbolIcon("plus.rectangle.on.rectangle"), tr("New Window"));
    newWindow->setObjectName(QStringLiteral("connection-new-window"));
    newWindow->setToolTip(tr("Open another connection window"));
    connect(newWindow, &QAction::triggered, this, [this] { opener_.openConnectionWindow(UUID::random()); });

    QAction* allTransfers = toolbar->addAction(symbolIcon("arrow.down.circle"), tr("All Transfers"));
    allTransfers->setObjectName(QStringLiteral("connection-all-transfers"));
    allTransfers->setToolTip(tr("Show downloads from every connection window"));
    connect(allTransfers, &QAction::triggered, this, [this] { opener_.openAllTransfers(); });

    // Created blank: updateConnectionAction() gives it text, icon and tooltip, first through the
    // constructor's update().
    connectionAction_ = toolbar->addAction(QString());
    connectionAction_->setObjectName(QStringLiteral("connection-edit"));
    connect(connectionAction_, &QAction::triggered, this, &ConnectionWindow::editConnection);
    addToolBar(Qt::TopToolBarArea, toolbar);
}

void ConnectionWindow::buildStartupErrorPage() {
    startupErrorPage_ = new ContentUnavailableView(pages_);
    startupErrorPage_->setObjectName(QStringLiteral("connection-startup-error"));
    startupErrorPage_->setSymbol("exclamationmark.triangle");
    startupErrorPage_->setTitle(tr("Could Not Open Saved Data"));
    pages_->addWidget(startupErrorPage_);
}

// Returns a copy, so a caller may keep it while the model's list changes. None means that no
// instance has this identifier, which is what leads to the connections page.
std::optional<ConnectionInstance> ConnectionWindow::instance() const {
    for (const ConnectionInstance& instance : model_.transfers().instances) {
        if (instance.id == windowID_) {
            return instance;
        }
    }
    return std::nullopt;
}

// False without an instance. The instance carries its own copy of the profile, so the identifier
// can still be checked after the saved one is gone.
bool ConnectionWindow::connectionDeleted() const {
    const std::optional<ConnectionInstance> current = instance();
    return current && model_.isDeletedProfile(current->profile.id);
}

// Hides QWidget::update(): a call in this class picks the layout and does not request a repaint. A
// startup error outranks an existing instance, and the toolbar action is refreshed in all three
// layouts.
void ConnectionWindow::update() {
    const std::optional<ConnectionInstance> current = instance();
    updateConnectionAction(current.has_value(), connectionDeleted());
    if (model_.startupError()) {
        showLayout(Layout::startupError, current);
    } else if (current) {
        showLayout(Layout::connected, current);
    } else {
        showLayout(Layout::connections, current);
    }
}

// The connected layout dereferences `instance` and the error layout dereferences the model's
// startup error, so both must be set for their layout; update() checks them first.
void ConnectionWindow::showLayout(Layout layout, const std::optional<ConnectionInstance>& instance) {
    layout_ = layout;
    switch (layout) {
    case Layout::startupError:
        // The error's own words; this layout keeps whatever title the window had.
        startupErrorPage_->setDescription(fromStd(*model_.startupError()));
        dropConnected();
        pages_->setCurrentWidget(startupErrorPage_);
        break;
    case Layout::connections:
        // Removing the splitter while it is current makes the stack choose another page, so the
        // wanted page is selected afterwards.
        dropConnected();
        pages_->setCurrentWidget(connectionsPage_);
        setWindowTitle(QStringLiteral("Quillmere"));
        break;
    case Layout::connected:
        showConnected(*instance);
        pages_->setCurrentWidget(splitter_);
        // Linux title bars have no subtitle: the user and host follow the name.
        setWindowTitle(tr("%1 \u2014 %2@%3")
                           .arg(fromStd(instance->profile.name), fromStd(instance->profile.username),
                                fromStd(instance->profile.host)));
        break;
    }
}

// Model signals come here repeatedly. As long as the instance identifier is the same, the panes
// stay and only take the new data, which keeps their state; another identifier rebuilds both,
// since the queue pane is made for one instance.
void ConnectionWindow::showConnected(const ConnectionInstance& instance) {
    if (splitter_ != nullptr && remotePane_->instance().id == instance.id) {
        remotePane_->setInstance(instance);
        remotePane_->setConnectionDeleted(connectionDeleted());
        return;
    }
    dropConnected();
    splitter_ = new QSplitter(Qt::Horizontal, pages_);
    splitter_->setObjectName(QStringLiteral("connection-splitter"));
    splitter_->setChildrenCollapsible(false);
    remotePane_ = new RemoteFilesPane(model_, *browser_, instance, sort_, splitter_);
    remotePane_->setConnectionDeleted(connectionDeleted());
    remotePane_->setMinimumWidth(remoteMinimumWidth);
    // Rows leave the window only where the desktop can take them (direct saves over X11).
    remotePane_->setDragHook(DirectSaveDrag::hook(&model_, instance.id));
    // The factory must not return null, as the result is used at once. Its pane comes without a
    // parent and is owned by the splitter from addWidget() on.
    queuePane_ = parts_.queuePane ? parts_.queuePane(instance.id) : queuePlaceholder(splitter_);
    queuePane_->setMinimumWidth(queueMinimumWidth);
    splitter_->addWidget(remotePane_);
    splitter_->addWidget(queuePane_);
    // Extra width goes to the remote files when the window grows; the queue keeps its own.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    // QSplitter treats these as weights when their sum, 1080, differs from the width available.
    splitter_->setSizes({remoteIdealWidth, queueIdealWidth});
    pages_->addWidget(splitter_);
    connect(remotePane_, &RemoteFilesPane::sortChanged, this, &ConnectionWindow::sortChanged);
    connect(remotePane_, &RemoteFilesPane::editConnectionRequested, this,
            [this](const ConnectionProfile& profile) {
                // Tested when the request arrives, because the pane stays on show after its
                // profile is deleted. The random identifier makes each request a new one, so it
                // replaces an open editor.
                if (!connectionDeleted()) {
                    setEditorRequest(EditorRequest{UUID::random(), profile});
                }
            });
}

// Does nothing when no splitter exists. Deletion is deferred so that a pane whose own handler led
// here can still return, while the pointers are cleared at once so that nothing reaches the old
// panes.
void ConnectionWindow::dropConnected() {
    if (splitter_ == nullptr) {
        return;
    }
    pages_->removeWidget(splitter_);
    splitter_->hide();
    splitter_->deleteLater();
    splitter_ = nullptr;
    remotePane_ = nullptr;
    queuePane_ = nullptr;
}

// `deleted` implies `hasInstance`, so New Connection is always enabled.
void ConnectionWindow::updateConnectionAction(bool hasInstance, bool deleted) {
    // Saving a deleted connection's settings would bring it back.
    connectionAction_->setEnabled(!deleted);
    if (hasInstance) {
        connectionAction_->setText(tr("Edit Connection"));
        connectionAction_->setIcon(symbolIcon("slider.horizontal.3"));
        connectionAction_->setToolTip(deleted ? tr("This connection was deleted")
                                              : tr("Edit this connection\u2019s settings"));
    } else {
        connectionAction_->setText(tr("New Connection"));
        connectionAction_->setIcon(symbolIcon("plus"));
        connectionAction_->setToolTip(tr("Add a secure file server"));
    }
}

void ConnectionWindow::editConnection() {
    const std::optional<ConnectionInstance> current = instance();
    if (!current) {
        setEditorRequest(EditorRequest{});
        return;
    }
    if (connectionDeleted()) {
        return;
    }
    // The saved profile, which may be newer than the instance's copy; that copy when the profile is gone.
    std::optional<ConnectionProfile> profile = current->profile;
    // The two copies differ when a browsing window keeps its old server after an edit. If the
    // instance has port 22 and the saved profile 2222, the editor opens with 2222, so accepting it
    // does not undo that edit.
    for (const ConnectionProfile& saved : model_.profiles()) {
        if (saved.id == current->profile.id) {
            profile = saved;
            break;
        }
    }
    setEditorRequest(EditorRequest{UUID::random(), profile});
}

void ConnectionWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt can send further show events, for instance after the window was hidden, but the steps
    // below belong to the first one only.
    if (shownOnce_ || gone_) {
        return;
    }
    // Set before the calls below, since followSavedProfile() and reconnect() return early until it
    // is true.
    shownOnce_ = true;
    claim();
    showInstanceProfile();
    startRestoration();
}

void ConnectionWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    // The base class or the event's sender decides whether the close goes ahead; a window that
    // stays open must keep its claim and its session.
    if (event->isAccepted()) {
        goAway();
    }
}

} // namespace quillmere
