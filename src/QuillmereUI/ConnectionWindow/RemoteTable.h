#pragma once

// Qt's moc cannot parse the standard library when <compare> is the first standard header it meets, as it
// would be through the engine's headers; a Qt header first avoids that.
#include <QTableView>
// Apart from the line above, so that include sorting keeps that one first.
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/ConnectionWindow/RemoteListing.h"
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"
#include "QuillmereUI/ConnectionWindow/RemoteTableModel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

class QMenu;

namespace quillmere {

// The table of a remote folder: name, size and date columns, sorted by the bound order, several rows
// selectable. Return (or Enter) and Ctrl+Down open the one selected row, Ctrl+Up goes to the enclosing
// folder, a double click opens the clicked row, the context menu downloads, and files and folders can be
// dragged out through the drag hook.
//
// The selection and the order are bindings: the table writes them through selectionEdited() and
// sortEdited() when the user changes them, and reads them through setSelection() and setSort(), which
// never echo. The table owns no browsing state. Main thread.
class RemoteTable final : public QTableView {
    Q_OBJECT

public:
    static constexpr int rowHeight = 28;

    // `dragLogger` writes the "drag" lines.
    explicit RemoteTable(AppLogger dragLogger = AppLogger("drag"), QWidget* parent = nullptr);
    ~RemoteTable() override;

    // The entries to show, in any order; hidden ones only when `showHidden` is true.
    void setListing(std::shared_ptr<const RemoteListing> listing, bool showHidden = true);
    const RemoteSort& sort() const { return rows_->sort(); }
    void setSort(RemoteSort sort);
    // The paths of the selected entries; a path of no row stays in the binding and selects nothing.
    const PathSet& selection() const { return selection_; }
    void setSelection(const PathSet& selection);
    // Makes the row of the entry at `path` the current one and brings it into view: from the top when it is
    // on the first page, else in the middle. False, and nothing moves, when no row shows that entry.
    bool reveal(std::string_view path);
    // True while another view covers the table: it neither keeps nor takes the keyboard focus, and it
    // takes the focus back when it is uncovered unless something else took it meanwhile.
    void setObscured(bool obscured);
    bool isObscured() const { return obscured_; }
    // Carries a drag out of the window: called when a drag starts with the selected files and folders, in
    // row order (never none), and the table as the drag's source. It runs the drag to its end (QDrag::exec)
    // and returns the action the drop target took, Qt::IgnoreAction when none.
    using DragHook = std::function<Qt::DropAction(const std::vector<RemoteEntry>& entries, QWidget* source)>;
    // Without a hook, or on a windowing platform whose drops cannot take a promised download, no drag
    // leaves the table.
    void setDragHook(DragHook hook);
    // Only X11 ("xcb") carries the drop protocol that names a folder for a file not yet downloaded.
    static bool dragsOutOn(const QString& platformName) { return platformName == QLatin1String("xcb"); }
    // What a drag takes out: the selected files and folders, in row order.
    std::vector<RemoteEntry> draggedEntries() const;

    RemoteTableModel& rows() const { return *rows_; }

public Q_SLOTS:
    void selectAll() override;

Q_SIGNALS:
    void sortEdited(const quillmere::RemoteSort& sort);
    void selectionEdited(const quillmere::PathSet& selection);
    // A row opened by a double click, Return or Ctrl+Down; any kind of entry.
    void openRequested(const quillmere::RemoteEntry& entry);
    // Ctrl+Up, whatever the selection.
    void enclosingFolderRequested();
    // "Download…": the selected entries in row order, possibly none.
    void downloadRequested(const std::vector<quillmere::RemoteEntry>& entries);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum class NavigationKey { none, open, enclosingFolder };
    static NavigationKey navigationKey(const QKeyEvent& event);

    // The row that shows the entry at `path`, -1 when none does.
    int rowOf(std::string_view path) const;
    // The selected rows, ascending, from the selection's ranges (never a list of every selected cell).
    std::vector<int> selectedRows() const;
    void applySelection();
    void userSelectionChanged();
    void indicatorChanged(int column, Qt::SortOrder order);
    // Reorders or refills the rows while keeping the selection and the current row on their entries.
    template <typename Change>
    void reloadRows(Change change);
    void openSelectedRow();
    void downloadSelection();
    void scheduleColumnVisibility();
    void updateColumnVisibility();

    const AppLogger dragLogger_;
    RemoteTableModel* rows_;
    QMenu* menu_;
    PathSet selection_;
    bool restoring_ = false;
    bool obscured_ = false;
    bool resumesFocus_ = false;
    bool columnUpdateScheduled_ = false;
    int contextRow_ = -1;
    DragHook dragHook_;
    std::uint64_t dragSequence_ = 0;
};

} // namespace quillmere
