#pragma once

// clang-format off
// moc misreads <array> and <compare> (from the profile's headers) when no other standard header came first.
#include <QMainWindow>
#include "QuillmereUI/ConnectionWindow/BrowserModel.h"
// clang-format on
#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereUI/AppModel/WindowLayout.h"
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"
#include "QuillmereUI/ConnectionWindow/EditorRequest.h"
#include "QuillmereUI/ConnectionWindow/HostApprovalDialog.h"
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Trust/SharedErrorAlert.h"

#include <QPointer>
#include <functional>
#include <optional>

class QAction;
class QDialog;
class QSplitter;
class QStackedWidget;

namespace quillmere {

class ConnectionsPage;
class ContentUnavailableView;
class QuillmereModel;
class RemoteFilesPane;
class WindowOpener;

// One connection window: its identifier is also the identifier of the connection instance it shows. Without
// that instance it shows the connections page; with it, the remote files beside the window's transfers; while
// the saved data failed to open, only that. The toolbar (New Window, All Transfers, and Edit Connection or
// New Connection) works in all three.
//
// The window claims its identifier in the model when first shown and releases it when closed, so the model
// neither retires its instance nor leaves it out of the saved layout; the first window shown after launch
// takes over the first window of the saved layout and opens the others. It hands its instance's profile to
// its browser whenever that profile changes, records the folder shown and saves the sort order. The editor,
// the host-key sheet and the deletion confirmation are window-modal sheets. A closed window is deleted, never
// shown again. Main thread.
class ConnectionWindow final : public QMainWindow {
    Q_OBJECT

public:
    enum class Layout { startupError, connections, connected };

    // What other areas make for the window.
    struct Parts {
        // The transfer list of instance `instanceID`, parentless: the window takes it. Empty: a placeholder.
        std::function<QWidget*(const UUID& instanceID)> queuePane;
        // The connection editor for a new connection (none) or a saved one, parented to `window` and not yet
        // shown: the window opens it and deletes it when it closes. Empty: no editor opens.
        std::function<QDialog*(std::optional<ConnectionProfile> existing, QWidget* window)> editor;
    };

    // The application's parts: the transfers pane and the editor, acting through the model.
    static Parts modelParts(QuillmereModel& model, WindowOpener& opener);

    static constexpr int minimumWidth = 850;
    static constexpr int minimumHeight = 520;
    static constexpr std::string_view restorationRequester = "connection window";

    ConnectionWindow(QuillmereModel& model, WindowOpener& opener, UUID windowID, Parts parts,
                     QWidget* parent = nullptr);
    ~ConnectionWindow() override;

    const UUID& windowID() const { return windowID_; }
    // Restoration gives the window a saved identity: the opener re-keys it and the claim moves with it.
    void setWindowID(UUID id);
    // What the window has claimed in the model; none before it is first shown and after it closed.
    const std::optional<UUID>& claimedID() const { return claimedID_; }
    // The published connection instance of this window's identifier.
    std::optional<ConnectionInstance> instance() const;
    // Whether the window's instance runs a profile the user deleted: the window says so, keeps its
    // downloads and offers nothing that would save the profile again.
    bool connectionDeleted() const;
    Layout layout() const { return layout_; }

    BrowserModel& browser() const { return *browser_; }
    const RemoteSort& sort() const { return sort_; }

    // The editor sheet to show; a request with another identifier replaces the open editor.
    const std::optional<EditorRequest>& editorRequest() const { return editor_; }
    void setEditorRequest(std::optional<EditorRequest> request);
    // The saved connection waiting for the deletion confirmation.
    const std::optional<ConnectionProfile>& deleting() const { return deleting_; }
    void setDeleting(std::optional<ConnectionProfile> profile);

    // The sheets on screen now, else null.
    QDialog* editorSheet() const { return editorSheet_; }
    HostApprovalDialog* hostApprovalSheet() const { return hostSheet_; }
    DeleteConnection* deletionAlert() const { return deletionAlert_; }
    ConnectionsPage* connectionsPage() const { return connectionsPage_; }
    RemoteFilesPane* remoteFilesPane() const { return remotePane_; }
    QWidget* queuePane() const { return queuePane_; }
    QSplitter* splitter() const { return splitter_; }
    QAction* connectionAction() const { return connectionAction_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildToolbar();
    void buildStartupErrorPage();
    void update();
    void showLayout(Layout layout, const std::optional<ConnectionInstance>& instance);
    void showConnected(const ConnectionInstance& instance);
    void dropConnected();
    void updateConnectionAction(bool hasInstance, bool deleted);
    void editConnection();

    // Claims, the profile task, the folder shown, restoration (ConnectionWindowTasks.cpp).
    void claim();
    void goAway();
    void showInstanceProfile();
    void recordPath();
    void restore(const RestoredWindows& restored);
    void startRestoration();
    void sortChanged(const RemoteSort& sort);

    // The connection as saved and as asked for (ConnectionWindowConnection.cpp).
    void followSavedProfile();
    void takeSavedProfile();
    void reconnect();
    void stopBrowsing();
    void editorFinished(int result, const std::optional<ConnectionProfile>& edited);

    // Sheets (ConnectionWindowSheets.cpp).
    void showEditor();
    void showHostChallenge();
    void showDeletion();
    void cancelHostChallenge(const UUID& challengeID);
    void trustHostChallenge(const HostChallenge& challenge);

    QuillmereModel& model_;
    WindowOpener& opener_;
    const Parts parts_;
    UUID windowID_;
    std::optional<UUID> claimedID_;
    bool shownOnce_ = false;
    bool gone_ = false;
    Layout layout_ = Layout::connections;
    BrowserModel* browser_;
    RemoteSort sort_;
    std::optional<EditorRequest> editor_;
    std::optional<ConnectionProfile> deleting_;
    // The profile the browser was last handed, or none for a window without instance; unset until the
    // profile task first ran.
    std::optional<std::optional<ConnectionProfile>> shownProfile_;
    // The browser was stopped when the profile was deleted: it connects anew if the profile comes back.
    bool browsingStopped_ = false;
    // The saved profile the window last asked its instance to take, so that it asks once.
    std::optional<ConnectionProfile> savedProfileAsked_;
    TaskHandle restoration_;

    QStackedWidget* pages_ = nullptr;
    ContentUnavailableView* startupErrorPage_ = nullptr;
    ConnectionsPage* connectionsPage_ = nullptr;
    QSplitter* splitter_ = nullptr;
    RemoteFilesPane* remotePane_ = nullptr;
    QWidget* queuePane_ = nullptr;
    QAction* connectionAction_ = nullptr;
    QPointer<QDialog> editorSheet_;
    std::optional<UUID> editorSheetRequest_;
    QPointer<HostApprovalDialog> hostSheet_;
    QPointer<DeleteConnection> deletionAlert_;
};

} // namespace quillmere
