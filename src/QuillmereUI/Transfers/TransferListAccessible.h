#pragma once

#include <QAccessibleWidget>
#include <QHash>
#include <QMetaObject>
#include <vector>

namespace quillmere {

class TransferListView;

// The transfer list as assistive technology (and the tests' widget probe) reads it: a list whose items are
// the rows, each named by its title and status, with its place on screen, selected or not, and invisible
// while scrolled out of view. Made by the accessibility factory that TransferListView installs.
class TransferListAccessible final : public QAccessibleWidget {
public:
    explicit TransferListAccessible(TransferListView* view);
    ~TransferListAccessible() override;

    // Registers the factory that makes this for every transfer list (once per process).
    static void install();

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

    TransferListView* view() const;

private:
    void forgetRows();

    // The rows' interfaces made so far, by row; forgotten whenever rows arrive, leave or move.
    mutable QHash<int, QAccessible::Id> rows_;
    std::vector<QMetaObject::Connection> connections_;
};

} // namespace quillmere
