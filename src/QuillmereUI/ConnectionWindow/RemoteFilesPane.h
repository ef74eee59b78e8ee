#pragma once

#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereUI/ConnectionWindow/BrowserModel.h"
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"
#include "QuillmereUI/ConnectionWindow/RemoteTableModel.h"

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QVBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;
class QPushButton;

namespace quillmere {

class ContentUnavailableView;
class QuillmereModel;
class RemoteSortButton;

// What the pane's content area shows, decided in this order: a load running, a failure, entries to show,
// a host-key question pending, nothing listed yet (all three: the table), else an empty folder. A deleted
// connection shows that instead of all of them.
enum class RemotePaneState { loading, failed, empty, content, deleted };
RemotePaneState remotePaneState(const BrowserModel& browser);

// How a failure is shown: its title, symbol and text (plain texts, shown as written) and whether "Edit
// Connection" is offered.
struct BrowserFailurePresentation {
    QString title;
    std::string_view symbol;
    QString description;
    bool offersEditConnection = false;
};
BrowserFailurePresentation presentationOf(const BrowserFailure& failure);

// The main area of a connection window while it shows a connection instance: the remote folder as a
// sortable table, with a title row and its Download… button, a path bar (enclosing folder, the path field,
// refresh, the sort menu), the loading, failure and empty states, and a status bar with the counts and the
// hidden-files switch. It keeps no browsing state: it shows the window's browser model and acts on it.
//
// The order is the window's: sortChanged() when the user changes it, setSort() to set it. Main thread.
class RemoteFilesPane final : public QWidget {
    Q_OBJECT

public:
    RemoteFilesPane(QuillmereModel& model, BrowserModel& browser, ConnectionInstance instance,
                    RemoteSort sort, QWidget* parent = nullptr);
    ~RemoteFilesPane() override;

    // The instance shown; a refresh may bring it with a changed profile.
    const ConnectionInstance& instance() const { return instance_; }
    void setInstance(ConnectionInstance instance);
    // The instance's profile was deleted: the pane says so in place of the folder, and nothing in it
    // browses, downloads or edits the connection.
    void setConnectionDeleted(bool deleted);
    bool connectionDeleted() const { return deleted_; }
    const RemoteSort& sort() const;
    void setSort(RemoteSort sort);
    // The table's drag out of the window (RemoteTable::setDragHook).
    void setDragHook(RemoteTable::DragHook hook);

    RemotePaneState state() const { return state_; }
    // The status bar's text: "2 of 12 selected" or "12 items", followed by ", 3 could not be shown" when the
    // server listed items that could not be read.
    QString statusText() const;
    RemoteTable& table() const { return *table_; }

Q_SIGNALS:
    void sortChanged(const quillmere::RemoteSort& sort);
    // "Edit Connection": the saved profile of the instance, or the instance's own when it is not saved.
    void editConnectionRequested(const quillmere::ConnectionProfile& profile);

private:
    void buildTitleRow(QVBoxLayout* column);
    void buildPathBar(QVBoxLayout* column);
    void buildContent(QVBoxLayout* column);
    void buildStatusBar(QVBoxLayout* column);
    void bindBrowser();

    // --- Actions
    void loadFolder(const std::string& path);
    void goToEnclosingFolder();
    void refresh();
    void open(const RemoteEntry& entry);
    void download(const std::vector<RemoteEntry>& entries);
    void editConnection();
    void userSortChanged(const RemoteSort& sort);

    // --- Updates from the browser
    void showListing();
    void showSelection();
    void showPathInput();
    // A folder other than the one shown has been listed: it shows from its top, or with the folder just
    // left selected and in view.
    void showNewFolder();
    void update();
    void showState(RemotePaneState state);
    bool canGoToEnclosingFolder() const;
    bool selectionHasDownloadableEntry() const;
    // Whether the pane shows a folder's listing (the table or the empty folder), so that counts apply.
    bool showsListing() const;

    QuillmereModel& model_;
    BrowserModel& browser_;
    ConnectionInstance instance_;
    RemotePaneState state_ = RemotePaneState::content;
    bool deleted_ = false;
    bool forwardingSelection_ = false;
    // The folder whose listing the table shows, as of the last load that ended.
    std::string shownFolder_;
    // The folder left by going to the enclosing one: selected and in view once that one is listed.
    std::optional<std::string> leftFolder_;
    // The failure the failure view was built for.
    std::optional<BrowserFailure> shownFailure_;

    QPushButton* downloadButton_ = nullptr;
    QToolButton* enclosingButton_ = nullptr;
    QLineEdit* pathField_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    RemoteSortButton* sortButton_ = nullptr;
    RemoteTable* table_ = nullptr;
    QWidget* loadingOverlay_ = nullptr;
    ContentUnavailableView* failureView_ = nullptr;
    ContentUnavailableView* emptyView_ = nullptr;
    ContentUnavailableView* deletedView_ = nullptr;
    QLabel* status_ = nullptr;
    QCheckBox* showHidden_ = nullptr;
};

} // namespace quillmere
