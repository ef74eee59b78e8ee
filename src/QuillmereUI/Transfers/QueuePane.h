#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereUI/Toolkit/FileManagerReveal.h"
#include "QuillmereUI/Transfers/TransferActions.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"

#include <QCoro/QCoroTask>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QToolButton;

namespace quillmere {

class QuillmereModel;
class TransferListModel;
class TransferListView;

// The transfer list of a connection window (its own connection's jobs, or every connection's) and of the All
// Transfers window (every connection's): pause, resume, reorder, restart and clear jobs, and, in a connection
// window, that window's limit of concurrent transfers. The pane never edits its list: every action asks the
// engine, and the list follows the application model's next publication. Main thread.
class QueuePane final : public QWidget {
    Q_OBJECT

public:
    struct Services {
        // The engine calls of every action.
        std::shared_ptr<TransferActions> actions;
        // Shows downloads and opens folders; null: the desktop's file manager.
        std::shared_ptr<FileManagerReveal> fileManager;
        // Opens (or raises) the connection window of an instance: a row's Open Connection.
        std::function<void(const UUID& instanceID)> openConnectionWindow;
    };

    // A limit chosen with the stepper is applied once the stepper has rested this long.
    static constexpr std::chrono::milliseconds limitDelay{150};

    // `instanceID`: the hosting connection window's instance; none in the All Transfers window.
    QueuePane(QuillmereModel& model, std::optional<UUID> instanceID, Services services,
              QWidget* parent = nullptr);
    ~QueuePane() override;

    // What the pane's actions work on; identifiers of jobs that are not listed are ignored.
    const std::unordered_set<UUID>& selection() const { return selection_; }
    // The listed jobs whose identifier is selected, in list order.
    std::vector<TransferJob> selectedJobs() const;
    std::optional<std::int64_t> pendingLimit() const { return pendingLimit_; }
    // The job whose restart waits for the user's confirmation.
    const std::optional<TransferJob>& restarting() const { return restarting_; }
    TransferListModel& listModel() const { return *listModel_; }
    TransferListView& listView() const { return *listView_; }

    // Which selected jobs Pause and Resume act on: a job needing attention is resumed, never paused, from
    // here, and one whose partial data could not be deleted is neither.
    static bool pausable(const TransferState& state);
    static bool resumable(const TransferState& state);

    // The actions, as the buttons and rows run them.
    void pauseSelection();
    void resumeSelection();
    bool canMoveSelection(int offset) const;
    void moveSelection(int offset);
    void clearFinished();
    // Jobs dragged from the list and dropped before `row` of the list as it is now (rowCount() for the
    // end): each moves before the job now in that row when both belong to one connection.
    void dropJobs(const std::vector<UUID>& jobIDs, int row);
    void rowTriggered(const UUID& jobID, TransferRowAction action);

private:
    using Operation = std::function<QCoro::Task<>(TransferActions&)>;

    void buildHeader(QLayout* into);
    void buildActions(QLayout* into);
    void buildFooter(QLayout* into);
    QWidget* buildEmptyState();

    void published();
    // Scrolls the listed ones of jobs just queued into view, so that a download the user asked for shows.
    void revealQueued(const std::vector<UUID>& jobIDs);
    void selectionChanged();
    void reselect();
    void updateHeader();
    void updateActions();
    void updateFooter();

    // Runs `call` for each selected job that it `applies` to, each job's call a task of its own, started in
    // list order.
    void runOnSelected(bool (*applies)(const TransferState&), QCoro::Task<> (TransferActions::*call)(UUID));
    // Runs one action's operations one after another, in order.
    void run(std::vector<Operation> operations);
    // Runs each operation as a task of its own, all started now in order and running at once: for
    // operations on different jobs whose order does not matter.
    void runEach(std::vector<Operation> operations);
    // The identifiers of the jobs of the job's connection, listed or not, in queue order.
    std::vector<UUID> siblings(const TransferJob& job) const;
    std::optional<TransferJob> listedJob(const UUID& jobID) const;

    void stepLimit(int value);
    void applyLimit();
    void askRestart(TransferJob job);
    void confirmRestart(bool restart);
    QCoro::Task<> openDownloadFolder(TransferJob job);
    void reveal(const TransferJob& job);

    QuillmereModel& model_;
    const std::optional<UUID> instanceID_;
    Services services_;
    std::unordered_set<UUID> selection_;
    std::optional<TransferJob> restarting_;
    std::optional<std::int64_t> pendingLimit_;
    bool limitInFlight_ = false;
    bool applyAfterFlight_ = false;
    bool reselecting_ = false;
    QTimer limitTimer_;

    TransferListModel* listModel_;
    TransferListView* listView_;
    QLabel* count_ = nullptr;
    QComboBox* scope_ = nullptr;
    QToolButton* pause_ = nullptr;
    QToolButton* resume_ = nullptr;
    QToolButton* moveEarlier_ = nullptr;
    QToolButton* moveLater_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QSpinBox* limit_ = nullptr;
    QLabel* windowCount_ = nullptr;
    QPushButton* clearFinished_ = nullptr;
    QMessageBox* restartAlert_ = nullptr;
};

} // namespace quillmere
