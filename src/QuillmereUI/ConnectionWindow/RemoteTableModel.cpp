/*
 * Presents a remote folder listing to Qt's item views as three columns: name, size and
 * modification date. A listing is set together with a sort and a hidden-entries choice, and
 * order() turns these into rows_, which maps a view row to an index in the listing, and
 * rowOfIndex_, which maps back. data() goes from row to listing index to entry, and takes its
 * formatted texts from a cache keyed by listing index. Since that key does not depend on the row,
 * sorting keeps the cache and only a new listing clears it.
 */
#include "QuillmereUI/ConnectionWindow/RemoteTableModel.h"

#include "QuillmereUI/Toolkit/Formatters.h"
#include "QuillmereUI/Toolkit/SymbolIcons.h"
#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QPalette>
#include <QTextDocument>

namespace quillmere {

namespace {

// An em dash, shown where a size or date is absent; the accessible texts say so in words instead.
constexpr auto noValue = u"\u2014";

// A tool tip is rich text to Qt; a server's text must not be read as markup.
QString toolTip(const QString& text) {
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString kindWord(RemoteEntryKind kind) {
    switch (kind) {
    case RemoteEntryKind::directory:
        return QStringLiteral("Folder");
    case RemoteEntryKind::symbolicLink:
        return QStringLiteral("Alias");
    case RemoteEntryKind::file:
    case RemoteEntryKind::other:
        return QStringLiteral("File");
    }
    // Reached only by a value outside the enumeration, since the cases above all return.
    return QStringLiteral("File");
}

// Reads the palette on each call. The Active group is named outright, so the colour does not
// depend on whether the window has the focus.
QColor secondaryColour() {
    QColor colour = QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
    colour.setAlphaF(0.6f);
    return colour;
}

} // namespace

RemoteTableModel::RemoteTableModel(QObject* parent) : QAbstractTableModel(parent) {}

bool RemoteTableModel::isDraggable(const RemoteEntry& entry) {
    return entry.kind == RemoteEntryKind::file || entry.kind == RemoteEntryKind::directory;
}

void RemoteTableModel::setListing(std::shared_ptr<const RemoteListing> listing, RemoteSort sort,
                                  bool showHidden) {
    // The listing, the cache and both row maps change together between begin and end, so a view
    // never reads a row of one listing against the entries of another.
    beginResetModel();
    // A null listing becomes the empty one, which keeps listing_ dereferenceable everywhere else
    // in the class.
    listing_ = listing ? std::move(listing) : RemoteListing::empty();
    sort_ = sort;
    showHidden_ = showHidden;
    // The keys are indexes into the previous listing and would name other entries in the new one.
    cells_.clear();
    order();
    endResetModel();
}

void RemoteTableModel::setSort(RemoteSort sort) {
    beginResetModel();
    sort_ = sort;
    // cells_ is left alone here: a new order changes which row shows an entry, not the entry's
    // texts.
    order();
    endResetModel();
}

// Must run after every change of listing_, sort_ or showHidden_, and inside a model reset, because
// it replaces the row maps that views rely on.
void RemoteTableModel::order() {
    rows_ = listing_->sortedRows(sort_, showHidden_);
    // Inverts rows_. With three entries and rows_ = {2, 0}, the result is {1, -1, 0}: entry 1 is
    // hidden and keeps the -1.
    rowOfIndex_.assign(listing_->size(), -1);
    for (std::size_t row = 0; row < rows_->size(); ++row) {
        rowOfIndex_[(*rows_)[row]] = static_cast<int>(row);
    }
}

int RemoteTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_->size());
}

int RemoteTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnCount_;
}

// Takes an index in the listing, not a row. Formats all texts of the entry at once on the first
// request and returns the stored ones after that.
const RemoteTableModel::Cells& RemoteTableModel::cells(std::uint32_t index) const {
    if (const auto found = cells_.find(index); found != cells_.end()) {
        return found->second;
    }
    const RemoteEntry& entry = listing_->entries()[index];
    Cells cellsMade;
    Cells* made = &cellsMade;
    const QLocale locale;
    // Directories get the dash even when the server reported a byte count for them.
    if (entry.kind == RemoteEntryKind::directory || !entry.byteCount) {
        made->size = QString::fromUtf16(noValue);
        made->sizeAccessible = QStringLiteral("No size");
    } else {
        made->size = byteCountFormatter().string(*entry.byteCount, locale);
        made->sizeAccessible = made->size;
    }
    if (!entry.modificationDate) {
        made->modified = QString::fromUtf16(noValue);
        made->modifiedAccessible = QStringLiteral("No date");
    } else {
        // Qt counts in whole milliseconds, so 1.5 seconds since 1970 becomes 1500 and any finer
        // fraction is cut off.
        const auto milliseconds =
            static_cast<qint64>(entry.modificationDate->timeIntervalSince1970() * 1000.0);
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(milliseconds);
        // An approximate date is shown without a time of day, which would suggest a precision it
        // does not have.
        made->modified = entry.dateIsApproximate ? locale.toString(when.date(), QLocale::ShortFormat)
                                                 : locale.toString(when, QLocale::ShortFormat);
        made->modifiedAccessible = made->modified;
    }
    // Screen readers get the kind as a word because it is otherwise shown only by the icon:
    // "notes.txt, File".
    made->nameAccessible = visibleServerText(entry.name) + QStringLiteral(", ") + kindWord(entry.kind);
    // Nodes of the map stay where they are, so the reference outlives later insertions.
    return cells_.emplace(index, std::move(cellsMade)).first->second;
}

// Icons are made on first use and kept in mutable members, because data() is const. Files and
// entries of kind other share the document icon.
const QIcon& RemoteTableModel::kindIcon(RemoteEntryKind kind) const {
    switch (kind) {
    case RemoteEntryKind::directory:
        if (!folderIcon_) {
            folderIcon_ = symbolIcon("folder.fill", QColor(10, 132, 255));
        }
        return *folderIcon_;
    case RemoteEntryKind::symbolicLink:
        if (!linkIcon_) {
            linkIcon_ = symbolIcon("link", secondaryColour());
        }
        return *linkIcon_;
    case RemoteEntryKind::file:
    case RemoteEntryKind::other:
        break;
    }
    if (!fileIcon_) {
        fileIcon_ = symbolIcon("doc", secondaryColour());
    }
    return *fileIcon_;
}

QVariant RemoteTableModel::data(const QModelIndex& index, int role) const {
    // The row is checked before it is used to subscript rows_, which does no bounds check itself.
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_->size())) {
        return {};
    }
    // Two steps: the view's row gives the listing index, and that index finds both the entry and
    // its cached texts.
    const std::uint32_t entryIndex = (*rows_)[static_cast<std::size_t>(index.row())];
    const RemoteEntry& entry = listing_->entries()[entryIndex];
    switch (index.column()) {
    case nameColumn:
        switch (role) {
        case Qt::DisplayRole:
            return visibleServerText(entry.name);
        case Qt::DecorationRole:
            return kindIcon(entry.kind);
        case Qt::ToolTipRole:
            return toolTip(visibleServerText(entry.path));
        case Qt::AccessibleTextRole:
            return cells(entryIndex).nameAccessible;
        default:
            return {};
        }
    case sizeColumn:
        switch (role) {
        case Qt::DisplayRole:
            return cells(entryIndex).size;
        case Qt::ToolTipRole:
            return toolTip(cells(entryIndex).size);
        case Qt::AccessibleTextRole:
            return cells(entryIndex).sizeAccessible;
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        case Qt::ForegroundRole:
            return secondaryColour();
        default:
            return {};
        }
    case modifiedColumn:
        switch (role) {
        case Qt::DisplayRole:
            return cells(entryIndex).modified;
        case Qt::ToolTipRole:
            return toolTip(cells(entryIndex).modified);
        case Qt::AccessibleTextRole:
            return cells(entryIndex).modifiedAccessible;
        case Qt::ForegroundRole:
            return secondaryColour();
        default:
            return {};
        }
    default:
        return {};
    }
}

QVariant RemoteTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return {};
    }
    // Only the key of the result is used, so the ascending order passed here has no effect. A
    // section that stands for no sort key gets no header data.
    const auto key = RemoteSort::fromIndicator(section, Qt::AscendingOrder);
    if (!key) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        switch (key->key) {
        case RemoteSort::Key::name:
            return QStringLiteral("Name");
        case RemoteSort::Key::size:
            return QStringLiteral("Size");
        case RemoteSort::Key::modified:
            return QStringLiteral("Modified");
        }
        return {};
    // The direction of a first click on a column that is not yet the sort column.
    case Qt::InitialSortOrderRole:
        return RemoteSort::defaultAscending(key->key) ? Qt::AscendingOrder : Qt::DescendingOrder;
    case Qt::TextAlignmentRole:
        // Matches the right-aligned size cells in data().
        if (key->key == RemoteSort::Key::size) {
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        }
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
        return {};
    }
}

Qt::ItemFlags RemoteTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_->size())) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    // Needs both the model-wide switch and a draggable kind, so links stay selectable but cannot
    // be dragged.
    if (dragsOut_ && isDraggable(entry(index.row()))) {
        flags |= Qt::ItemIsDragEnabled;
    }
    return flags;
}

} // namespace quillmere
