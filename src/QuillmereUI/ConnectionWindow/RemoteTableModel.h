#pragma once

// Qt's moc cannot parse the standard library when <compare> is the first standard header it meets, as it
// would be through the engine's headers; a Qt header first avoids that.
#include <QAbstractTableModel>
// Apart from the line above, so that include sorting keeps that one first.
#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereUI/ConnectionWindow/RemoteListing.h"
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"

#include <QIcon>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quillmere {

// The rows of the remote table: a listing, whether its hidden entries are shown, and the order in which the
// shown entries appear. The order comes ready with the listing when it was made for the table's order;
// otherwise sorting happens here, over the keys the listing brought, never through QVariant comparisons.
// Cell texts are made when a row is first shown and kept for the listing's life. Main thread.
class RemoteTableModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { nameColumn = 0, sizeColumn = 1, modifiedColumn = 2 };
    static constexpr int columnCount_ = 3;

    explicit RemoteTableModel(QObject* parent = nullptr);

    // Shows `listing`, its hidden entries only when `showHidden` is true, in `sort` order; the model is
    // reset.
    void setListing(std::shared_ptr<const RemoteListing> listing, RemoteSort sort, bool showHidden = true);
    // Orders the rows anew; the model is reset.
    void setSort(RemoteSort sort);
    const std::shared_ptr<const RemoteListing>& listing() const { return listing_; }
    const RemoteSort& sort() const { return sort_; }

    // Whether file and folder rows can be dragged out; false at first.
    void setDragsOut(bool dragsOut) { dragsOut_ = dragsOut; }
    bool dragsOut() const { return dragsOut_; }

    // The entry shown in a row, which must be valid.
    const RemoteEntry& entry(int row) const {
        return listing_->entries()[(*rows_)[static_cast<std::size_t>(row)]];
    }
    // The index in the listing of the entry shown in a row, which must be valid.
    std::uint32_t indexOfRow(int row) const { return (*rows_)[static_cast<std::size_t>(row)]; }
    // The row of the entry at an index of the listing; -1 for a hidden entry that is not shown.
    int rowOfIndex(std::uint32_t index) const { return rowOfIndex_[index]; }
    // Files and folders go out as downloads; links and other items cannot.
    static bool isDraggable(const RemoteEntry& entry);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

private:
    // What one row shows; made on first use.
    struct Cells {
        QString size;
        QString sizeAccessible;
        QString modified;
        QString modifiedAccessible;
        QString nameAccessible;
    };

    void order();
    const Cells& cells(std::uint32_t index) const;
    const QIcon& kindIcon(RemoteEntryKind kind) const;

    std::shared_ptr<const RemoteListing> listing_ = RemoteListing::empty();
    RemoteSort sort_;
    bool showHidden_ = true;
    // Shared with the listing when it came sorted.
    RemoteListing::Rows rows_ = std::make_shared<const std::vector<std::uint32_t>>();
    std::vector<int> rowOfIndex_;
    // By index in the listing: only rows that have been shown.
    mutable std::unordered_map<std::uint32_t, Cells> cells_;
    mutable std::optional<QIcon> folderIcon_;
    mutable std::optional<QIcon> linkIcon_;
    mutable std::optional<QIcon> fileIcon_;
    bool dragsOut_ = false;
};

} // namespace quillmere
