#pragma once

// Qt's moc cannot parse the standard library when <compare> is the first standard header it meets, as it
// would be through the engine's headers; a Qt header first avoids that.
#include <QToolButton>
// Apart from the line above, so that include sorting keeps that one first.
#include "QuillmereUI/ConnectionWindow/RemoteSort.h"

#include <QString>

class QAction;
class QActionGroup;
class QMenu;

namespace quillmere {

// The pane's sort menu: an icon button whose menu picks the column ("Sort By") and the direction
// ("Order"). Choosing a column resets the direction to the column's own (names and sizes ascending, dates
// newest first). The order is a binding: sortChosen() when the user picks, setSort() never echoes.
class RemoteSortButton final : public QToolButton {
    Q_OBJECT

public:
    explicit RemoteSortButton(QWidget* parent = nullptr);

    const RemoteSort& sort() const { return sort_; }
    void setSort(RemoteSort sort);

    // The menu's texts, shown as written: "Name", "Size", "Date Modified".
    static QString keyTitle(RemoteSort::Key key);
    // "A to Z" / "Z to A", "Smallest First" / "Largest First", "Oldest First" / "Newest First".
    static QString orderTitle(RemoteSort::Key key, bool ascending);
    // "Sort by Name, A to Z".
    static QString helpText(const RemoteSort& sort);

Q_SIGNALS:
    void sortChosen(const quillmere::RemoteSort& sort);

private:
    void choose(RemoteSort sort);
    void showSort();

    RemoteSort sort_;
    QMenu* menu_;
    QActionGroup* keys_;
    QActionGroup* orders_;
    QAction* descending_;
    QAction* ascending_;
};

} // namespace quillmere
