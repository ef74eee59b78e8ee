/*
 * Builds a menu of checkable actions, one per sort column and two for the direction, and keeps its
 * checks, titles and tooltip in step with one stored order. A pick in the menu goes through
 * choose(), which stores the order, redraws and then signals if it changed; an order set from
 * outside goes through setSort(), which redraws without a signal. Both rely on showSort() to make
 * the stored order visible.
 */
#include "QuillmereUI/ConnectionWindow/RemoteSortButton.h"

#include "QuillmereUI/Toolkit/SymbolIcons.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

namespace quillmere {

RemoteSortButton::RemoteSortButton(QWidget* parent)
    : QToolButton(parent), menu_(new QMenu(this)), keys_(new QActionGroup(this)),
      orders_(new QActionGroup(this)) {
    setObjectName(QStringLiteral("remote-sort"));
    setIcon(symbolIcon("arrow.up.arrow.down"));
    setText(QStringLiteral("Sort"));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    setAccessibleName(QStringLiteral("Sort remote files"));
    setMenu(menu_);
    menu_->setObjectName(QStringLiteral("remote-sort-menu"));

    menu_->addSection(QStringLiteral("Sort By"));
    keys_->setExclusive(true);
    for (const RemoteSort::Key key : RemoteSort::allKeys) {
        QAction* action = menu_->addAction(keyTitle(key));
        action->setObjectName(QStringLiteral("remote-sort-key-") +
                              QString::fromUtf8(RemoteSort::rawValue(key).data()));
        action->setCheckable(true);
        // showSort() finds the action to check by this number, so it must stay the key's enum
        // value.
        action->setData(static_cast<int>(key));
        keys_->addAction(action);
        connect(action, &QAction::triggered, this,
                [this, key] { choose(RemoteSort(key, RemoteSort::defaultAscending(key))); });
    }
    menu_->addSection(QStringLiteral("Order"));
    orders_->setExclusive(true);
    // Created without text: the direction titles depend on the column, and showSort() at the end
    // of the constructor fills them in.
    descending_ = menu_->addAction(QString());
    descending_->setObjectName(QStringLiteral("remote-sort-descending"));
    ascending_ = menu_->addAction(QString());
    ascending_->setObjectName(QStringLiteral("remote-sort-ascending"));
    for (QAction* action : {descending_, ascending_}) {
        action->setCheckable(true);
        orders_->addAction(action);
    }
    // The column is read when the action is triggered, not when it is connected, so the direction
    // applies to the column in force at that moment.
    connect(descending_, &QAction::triggered, this, [this] { choose(RemoteSort(sort_.key, false)); });
    connect(ascending_, &QAction::triggered, this, [this] { choose(RemoteSort(sort_.key, true)); });
    showSort();
}

void RemoteSortButton::setSort(RemoteSort sort) {
    if (sort == sort_) {
        return;
    }
    sort_ = sort;
    showSort();
}

void RemoteSortButton::choose(RemoteSort sort) {
    // Compared before sort_ is overwritten. Picking the current column again is still a change
    // when its direction is not the default: from Date Modified, oldest first, it gives newest
    // first and signals; picking it once more signals nothing.
    const bool changed = sort != sort_;
    sort_ = sort;
    showSort();
    if (changed) {
        Q_EMIT sortChosen(sort_);
    }
}

void RemoteSortButton::showSort() {
    for (QAction* action : keys_->actions()) {
        // setChecked() raises toggled, not triggered, so updating the menu here does not lead back
        // into choose().
        action->setChecked(action->data().toInt() == static_cast<int>(sort_.key));
    }
    descending_->setText(orderTitle(sort_.key, false));
    ascending_->setText(orderTitle(sort_.key, true));
    descending_->setChecked(!sort_.ascending);
    ascending_->setChecked(sort_.ascending);
    setToolTip(helpText(sort_));
}

QString RemoteSortButton::keyTitle(RemoteSort::Key key) {
    switch (key) {
    case RemoteSort::Key::name:
        return QStringLiteral("Name");
    case RemoteSort::Key::size:
        return QStringLiteral("Size");
    case RemoteSort::Key::modified:
        return QStringLiteral("Date Modified");
    }
    return {};
}

QString RemoteSortButton::orderTitle(RemoteSort::Key key, bool ascending) {
    switch (key) {
    case RemoteSort::Key::name:
        return ascending ? QStringLiteral("A to Z") : QStringLiteral("Z to A");
    case RemoteSort::Key::size:
        return ascending ? QStringLiteral("Smallest First") : QStringLiteral("Largest First");
    case RemoteSort::Key::modified:
        return ascending ? QStringLiteral("Oldest First") : QStringLiteral("Newest First");
    }
    return {};
}

QString RemoteSortButton::helpText(const RemoteSort& sort) {
    // The two-argument arg() fills both places in one pass, giving for example "Sort by Date
    // Modified, Newest First".
    return QStringLiteral("Sort by %1, %2").arg(keyTitle(sort.key), orderTitle(sort.key, sort.ascending));
}

} // namespace quillmere
