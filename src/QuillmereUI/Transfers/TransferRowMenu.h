#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereUI/Transfers/TransferRowAction.h"

#include <QMenu>
#include <optional>
#include <vector>

namespace quillmere {

class TransferListModel;

// The menu of one row of a transfer list: the actions of the row's controls under the controls' own texts,
// for the keyboard and for a right click. While it is open it follows its job: another state offers other
// actions, and a job that leaves the list closes it. Main thread.
class TransferRowMenu final : public QMenu {
    Q_OBJECT

public:
    // The folder item's title (it ends in the folder's whole path) is shortened in the middle beyond this
    // many average characters, and further where the menu would not be narrower than its list; the whole
    // title is the item's tool tip.
    static constexpr int folderTitleCharacters = 72;

    TransferRowMenu(const TransferListModel& model, QWidget* parent);

    // Opens the menu of the job in `row` at `position` (global).
    void popupRow(int row, const QPoint& position);
    // The job whose menu is open or was open last.
    const std::optional<UUID>& job() const { return job_; }

Q_SIGNALS:
    void chosen(const quillmere::UUID& jobID, quillmere::TransferRowAction action);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void follow();
    void fill(const UUID& jobID, const std::vector<TransferRowChoice>& choices);
    // A choice's title; the folder's shortened in the middle to `folderWidth` pixels of the menu's font.
    QString shownTitle(const TransferRowChoice& choice, int folderWidth) const;
    static QString menuText(QString title);
    int folderTitleWidth() const;
    void fitInList(QAction& folder, const TransferRowChoice& choice);

    // Each shortening measures the menu again; the width text takes is not quite linear in its length.
    static constexpr int maximumFitAttempts = 4;

    const TransferListModel& model_;
    std::optional<UUID> job_;
    std::vector<TransferRowChoice> shown_;
    QAction* remove_ = nullptr;
};

} // namespace quillmere
