/*
 * Presents the list to assistive technology as one interface for the list and one for each row
 * asked for. The factory makes the list's interface from the view; that one makes row interfaces
 * on demand, registers them and keeps their identifiers by row number. A row interface stores just
 * the view and its number and reads text, place, state and actions from the view at each call, so
 * changed data needs no notice here. A change in the order or number of rows discards them all, as
 * a number may then mean another job.
 */
#include "QuillmereUI/Transfers/TransferListAccessible.h"

#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"

#include <QItemSelectionModel>
#include <QKeySequence>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace quillmere {

namespace {

// One row of the list, with the actions of its controls under the controls' own names: the controls are
// drawn over the row and never reach assistive technology themselves.
class TransferRowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TransferRowAccessible(TransferListView* view, int row) : view_(view), row_(row) {}

    // The cast to the action base is needed: with two base classes, that part of the object has an
    // address of its own, which a plain `this` as void* would miss.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    QStringList actionNames() const override {
        QStringList names;
        for (const TransferRowChoice& choice : choices()) {
            names.append(choice.title);
        }
        return names;
    }
    QString localizedActionName(const QString& name) const override { return name; }
    QString localizedActionDescription(const QString& name) const override { return name; }
    void doAction(const QString& name) override {
        // The choices are fetched anew, so a name whose control has gone since actionNames() was
        // called does nothing. Where two share a title, the first is run.
        for (const TransferRowChoice& choice : choices()) {
            if (choice.title == name) {
                view_->runRowAction(row_, choice.action);
                return;
            }
        }
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        for (const TransferRowChoice& choice : choices()) {
            if (choice.title == name && choice.action == TransferRowAction::remove) {
                return {QKeySequence(Qt::Key_Delete).toString(QKeySequence::NativeText)};
            }
        }
        return {};
    }

    // Compares with the current row count: row 3 of a list that has shrunk to 3 rows is no longer
    // valid, as the last is then 2.
    bool isValid() const override { return view_ && row_ < view_->model()->rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override {
        if (!isValid() || kind != QAccessible::Name) {
            return {};
        }
        return view_->model()->index(row_, 0).data(Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        // visualRect() answers in viewport coordinates, while an accessible rectangle is in screen
        // coordinates, hence the mapping of the corner; the size stays.
        const QRect shown = view_->visualRect(view_->model()->index(row_, 0));
        return {view_->viewport()->mapToGlobal(shown.topLeft()), shown.size()};
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.multiSelectable = true;
        const QModelIndex index = view_->model()->index(row_, 0);
        state.selected = view_->selectionModel()->isSelected(index);
        state.focused = view_->hasFocus() && view_->currentIndex() == index;
        const QRect shown = view_->visualRect(index);
        // A row scrolled away has a rectangle outside the viewport's and so counts as both
        // invisible and offscreen.
        state.invisible = !view_->isVisible() || !view_->viewport()->rect().intersects(shown);
        state.offscreen = state.invisible;
        return state;
    }

private:
    // An invalid row offers nothing, which keeps rowChoices() from being asked about a row past
    // the end or through a view that is gone.
    std::vector<TransferRowChoice> choices() const {
        return isValid() ? view_->rowChoices(row_) : std::vector<TransferRowChoice>{};
    }

    // Becomes null when the view is destroyed, which the methods test before they use it.
    QPointer<TransferListView> view_;
    int row_;
};

QAccessibleInterface* makeAccessible(const QString& className, QObject* object) {
    // Null for other classes leaves the object to Qt's remaining factories.
    if (className == QLatin1String(TransferListView::staticMetaObject.className())) {
        if (auto* view = qobject_cast<TransferListView*>(object)) {
            return new TransferListAccessible(view);
        }
    }
    return nullptr;
}

} // namespace

TransferListAccessible::TransferListAccessible(TransferListView* view)
    : QAccessibleWidget(view, QAccessible::List) {
    // The view must have its model by now, since the signals are taken from this one.
    QAbstractItemModel* model = view->model();
    const auto forget = [this] {
        forgetRows();
    };
    // The view is the context object because this class is no QObject. Qt therefore does not end
    // the connections with this object, and they are kept for the destructor to end.
    connections_ = {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, view, forget),
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, view, forget),
        QObject::connect(model, &QAbstractItemModel::rowsMoved, view, forget),
        QObject::connect(model, &QAbstractItemModel::layoutChanged, view, forget),
        QObject::connect(model, &QAbstractItemModel::modelReset, view, forget),
    };
}

TransferListAccessible::~TransferListAccessible() {
    // Disconnected first: a later signal would call the lambda with a `this` that no longer
    // exists.
    for (const QMetaObject::Connection& connection : connections_) {
        QObject::disconnect(connection);
    }
    forgetRows();
}

void TransferListAccessible::install() {
    static const bool installed = [] {
        QAccessible::installFactory(&makeAccessible);
        return true;
    }();
    (void)installed;
}

TransferListView* TransferListAccessible::view() const {
    return static_cast<TransferListView*>(widget());
}

void TransferListAccessible::forgetRows() {
    for (const QAccessible::Id id : std::as_const(rows_)) {
        // Deletes the interface as well as its registration, so a row pointer obtained from
        // child() must not be used after the rows change.
        QAccessible::deleteAccessibleInterface(id);
    }
    rows_.clear();
}

int TransferListAccessible::childCount() const {
    return view()->model()->rowCount();
}

QAccessibleInterface* TransferListAccessible::child(int index) const {
    if (index < 0 || index >= childCount()) {
        return nullptr;
    }
    // Asking twice for a row gives the same interface until the rows are forgotten.
    if (const auto found = rows_.constFind(index); found != rows_.constEnd()) {
        return QAccessible::accessibleInterface(*found);
    }
    auto* row = new TransferRowAccessible(view(), index);
    // Registration hands the interface over to Qt's accessibility cache, so the identifier is all
    // that is kept here and forgetRows() must delete through it.
    rows_.insert(index, QAccessible::registerAccessibleInterface(row));
    return row;
}

int TransferListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const QAccessible::Id id = QAccessible::uniqueId(const_cast<QAccessibleInterface*>(child));
    // Searches just the rows made so far; an interface that is not among them gives -1.
    for (auto row = rows_.constBegin(); row != rows_.constEnd(); ++row) {
        if (row.value() == id) {
            return row.key();
        }
    }
    return -1;
}

QAccessibleInterface* TransferListAccessible::childAt(int x, int y) const {
    // The point comes in screen coordinates and indexAt() expects the viewport's. Where no row
    // lies, the index is invalid and the answer null.
    const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
    return index.isValid() ? child(index.row()) : nullptr;
}

} // namespace quillmere
