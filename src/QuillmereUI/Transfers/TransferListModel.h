#pragma once

#include "QuillmereTransfers/Coordinator/TransferViewState.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"
#include "QuillmereUI/Transfers/TransferRowContent.h"
#include "QuillmereUI/Transfers/TransferRowContentCache.h"

#include <QAbstractListModel>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillmere {

class QuillmereModel;

// The jobs a transfer list shows, in queue order: those of one connection instance, or those of every
// connection when the list has no instance or its scope is widened. Follows each publication of the
// application model's `transfers` and `activity` by job id: rows leave, arrive and move with their own
// signals, and only rows whose shown job or activity changed report a change, so the view keeps its
// selection, scroll position and open editors. Rows point into the model's shared snapshot of the queue
// rather than copy its jobs; a row's texts are made when it is first shown after a change, and kept for the
// rows shown last only. Main thread.
class TransferListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    static constexpr const char* jobIDsMimeType = "application/x-quillmere-transfer-ids";
    enum Role { jobIDRole = Qt::UserRole + 1 };
    // Beyond this many separate row changes in one publication, one layout change replaces them: each
    // removal, arrival or move costs the views a pass over their state.
    static constexpr std::size_t separateChangeLimit = 16;
    // How many rows keep their texts: several screenfuls.
    static constexpr std::size_t keptContents = 128;

    TransferListModel(const QuillmereModel& model, std::optional<UUID> instanceID, QObject* parent = nullptr);
    ~TransferListModel() override;

    const std::optional<UUID>& instanceID() const { return instanceID_; }
    bool showAll() const { return showAll_; }
    // Widens the list to every connection (or narrows it back): a change of rows like any publication.
    void setShowAll(bool showAll);
    // Whether rows name their connection: where several connections' jobs are listed.
    bool showsConnections() const { return !instanceID_ || showAll_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    // Refused: the list's view hands drops to its pane, which asks the queue; rows move only with the queue.
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // The visible job in `row` (0 <= row < rowCount()), valid until the next publication.
    const TransferJob& job(int row) const { return *rows_[static_cast<std::size_t>(row)]; }
    const TransferActivity* activity(int row) const;
    // What the row shows, made on first use after a change.
    TransferRowContent content(int row) const;
    // The row of a visible job.
    std::optional<int> row(const UUID& jobID) const;
    // Visible jobs that are completed.
    std::size_t completedCount() const { return completedCount_; }
    // Whether a countdown to a retry is running in some row (its one-second timer is on).
    bool countsDown() const { return countdown_.isActive(); }
    // True while a publication changes the rows: selection changes seen then are not the user's.
    bool isPublishing() const { return publishing_; }

    // The job identifiers a drag of this list carries, in list order; empty for other data.
    static std::vector<UUID> jobIDs(const QMimeData* data);

Q_SIGNALS:
    // A publication ended; `arrangementChanged` when rows arrived, left or moved.
    void published(bool arrangementChanged);

private:
    // Jobs of snapshot_, in list order.
    using Rows = std::vector<const TransferJob*>;

    void publish();
    void publishActivity();
    bool isVisible(const TransferJob& job) const;
    std::vector<const TransferJob*> visibleJobs() const;
    bool sameJobs(const std::vector<const TransferJob*>& visible) const;
    void rearrange(const std::vector<const TransferJob*>& visible);
    bool removeLeavingRows(const std::vector<const TransferJob*>& visible);
    void removeRuns(const std::vector<std::pair<int, int>>& leaving);
    bool rearrangeRowByRow(const std::vector<const TransferJob*>& visible,
                           const std::unordered_map<UUID, int>& newRows);
    void rearrangeAtOnce(const std::vector<const TransferJob*>& visible,
                         const std::unordered_map<UUID, int>& newRows);
    // Takes the publication's values into the rows; returns the rows that changed.
    std::vector<int> takeValues(const std::vector<const TransferJob*>& visible,
                                const std::unordered_set<UUID>& renamedInstances, bool renameAll);
    std::vector<int> takeActivity();
    std::unordered_set<UUID> takeConnectionNames(const TransferQueueSnapshot& snapshot);
    void reportChanged(std::vector<int> rows);
    void countRows();
    void rebuildRowIndex();
    void tickCountdowns();

    const QuillmereModel& model_;
    const std::optional<UUID> instanceID_;
    const QString home_;
    bool showAll_ = false;
    // Whether the rows' texts name their connection.
    bool connectionsShown_;
    bool publishing_ = false;
    // The model's queue the rows point into.
    std::shared_ptr<const TransferQueueSnapshot> snapshot_;
    Rows rows_;
    std::unordered_map<UUID, int> rowOf_;
    std::unordered_map<UUID, QString> connectionNames_;
    // The live activity of listed jobs, as last published.
    std::unordered_map<UUID, TransferActivity> activity_;
    mutable TransferRowContentCache contents_{keptContents};
    // Jobs whose retry lies ahead: their countdown ticks once a second.
    std::unordered_set<UUID> countingDown_;
    QTimer countdown_;
    std::size_t completedCount_ = 0;
};

} // namespace quillmere
