/*
 * Carries out the pane's actions: each picks jobs from the list as it is now, wraps engine calls
 * as operations that hold identifiers or copies, and starts them as tasks. Moves go through run(),
 * where order matters; pausing, resuming and clearing several jobs go through runEach(). Restart
 * first passes through askRestart() and confirmRestart(), with the job kept in restarting_ between
 * them. Limit changes pass from stepLimit() over the timer to applyLimit(), which lets one call
 * run at a time.
 */
#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/AlertWidth.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>

namespace quillmere {

namespace {

using Case = TransferState::Case;

// Where a job's folder button leads when its destination cannot be resolved.
std::string fallbackFolder(const TransferJob& job) {
    // A completed job leads to the folder its download was published in, any other to the
    // directory chosen for it.
    if (const URL* published = job.state.completedDestination()) {
        return published->deletingLastPathComponent().absoluteString();
    }
    return job.destination.directory.absoluteString();
}

} // namespace

// Each operation waits for the one before it: the pool could otherwise run a multi-row move out of order.
void QueuePane::run(std::vector<Operation> operations) {
    if (operations.empty()) {
        return;
    }
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine's
    // frame owns. The operations can therefore finish after the pane is gone.
    TaskHandle::start(
        [](std::stop_token, std::shared_ptr<TransferActions> actions,
           std::vector<Operation> operations) -> QCoro::Task<> {
            // An operation that throws ends the loop, and those after it do not run.
            for (const Operation& operation : operations) {
                co_await operation(*actions);
            }
        },
        services_.actions, std::move(operations));
}

// The engine shares its syncs among the calls that run together: a removal waiting for its predecessor's
// would pay a sync of its own.
void QueuePane::runEach(std::vector<Operation> operations) {
    for (Operation& operation : operations) {
        // A list of one makes each operation independent: a failure does not hold back the others.
        run({std::move(operation)});
    }
}

bool QueuePane::pausable(const TransferState& state) {
    // A job waiting to retry is in both sets, so it can be paused or resumed.
    return state.is(Case::queued) || state.is(Case::transferring) || state.is(Case::waitingToRetry);
}

bool QueuePane::resumable(const TransferState& state) {
    return state.is(Case::waitingToRetry) || state.is(Case::paused) ||
           (state.is(Case::needsAttention) && !state.isInterruptedRemoval() && !state.isBeyondRetry());
}

void QueuePane::runOnSelected(bool (*applies)(const TransferState&),
                              QCoro::Task<> (TransferActions::*call)(UUID)) {
    std::vector<Operation> operations;
    for (const TransferJob& job : selectedJobs()) {
        if (applies(job.state)) {
            // Holds the identifier and not the job, because the vector of selected jobs is gone
            // after this loop while the tasks may still run.
            operations.push_back(
                [id = job.id, call](TransferActions& actions) { return (actions.*call)(id); });
        }
    }
    runEach(std::move(operations));
}

void QueuePane::pauseSelection() {
    runOnSelected(&QueuePane::pausable, &TransferActions::pause);
}

void QueuePane::resumeSelection() {
    runOnSelected(&QueuePane::resumable, &TransferActions::resume);
}

bool QueuePane::canMoveSelection(int offset) const {
    const std::vector<TransferJob> selected = selectedJobs();
    // Moving by button is for a single listed job; none or several disable both arrows.
    if (selected.size() != 1) {
        return false;
    }
    const std::vector<UUID> ids = siblings(selected.front());
    const auto position = std::find(ids.begin(), ids.end(), selected.front().id);
    if (position == ids.end()) {
        return false;
    }
    const auto target = (position - ids.begin()) + offset;
    // With three siblings, the first cannot go earlier (0 - 1 = -1) and the last cannot go later
    // (2 + 1 = 3); the middle one can do both.
    return target >= 0 && target < static_cast<std::ptrdiff_t>(ids.size());
}

void QueuePane::moveSelection(int offset) {
    const std::vector<TransferJob> selected = selectedJobs();
    if (selected.empty()) {
        return;
    }
    // With several jobs selected the first in list order would move, but the arrows are enabled
    // for exactly one. The bounds are checked again because the queue may have changed since the
    // buttons were updated.
    const TransferJob& job = selected.front();
    const std::vector<UUID> ids = siblings(job);
    const auto position = std::find(ids.begin(), ids.end(), job.id);
    if (position == ids.end()) {
        return;
    }
    const auto count = static_cast<std::ptrdiff_t>(ids.size());
    const auto target = (position - ids.begin()) + offset;
    if (target < 0 || target >= count) {
        return;
    }
    // Earlier: before the sibling now at the target place. Later: before the one after it, or to the end of
    // the connection's jobs.
    std::optional<UUID> before;
    // With siblings A, B, C, D, moving B earlier has target 0 and goes before A. Moving it later
    // has target 2 and goes before D, giving A, C, B, D. Moving C later has target 3 with nothing
    // after it, so `before` stays empty.
    if (offset < 0) {
        before = ids[static_cast<std::size_t>(target)];
    } else if (target + 1 < count) {
        before = ids[static_cast<std::size_t>(target + 1)];
    }
    run({[id = job.id, before](TransferActions& actions) {
        return actions.move(id, before);
    }});
}

void QueuePane::dropJobs(const std::vector<UUID>& jobIDs, int row) {
    std::vector<int> rows;
    for (const UUID& id : jobIDs) {
        if (const auto found = listModel_->row(id)) {
            rows.push_back(*found);
        }
    }
    // The moves run in list order and each goes before the same target, which keeps the dragged
    // jobs' relative order: rows 4 and 2 dropped before T end as 2, 4, T.
    std::sort(rows.begin(), rows.end());
    std::optional<TransferJob> target;
    // A drop at rowCount() has no target, and each job then goes to the end of its own
    // connection's jobs.
    if (row >= 0 && row < listModel_->rowCount()) {
        target = listModel_->job(row);
    }
    std::vector<Operation> operations;
    for (const int moved : rows) {
        const TransferJob& job = listModel_->job(moved);
        // The queue keeps each connection's jobs apart: a row dropped among another connection's stays.
        if (target && target->connectionInstanceID != job.connectionInstanceID) {
            continue;
        }
        std::optional<UUID> before;
        if (target) {
            before = target->id;
        }
        operations.push_back(
            [id = job.id, before](TransferActions& actions) { return actions.move(id, before); });
    }
    run(std::move(operations));
}

void QueuePane::clearFinished() {
    std::vector<Operation> operations;
    // Covers the listed rows only: completed jobs outside the pane's scope stay. The removals
    // start after the loop, so row numbers hold while it runs.
    for (int row = 0; row < listModel_->rowCount(); ++row) {
        const TransferJob& job = listModel_->job(row);
        if (job.state.is(Case::completed)) {
            operations.push_back([id = job.id](TransferActions& actions) { return actions.remove(id); });
        }
    }
    runEach(std::move(operations));
}

void QueuePane::rowTriggered(const UUID& jobID, TransferRowAction action) {
    // The row may have left the list since it was drawn; the action is then dropped.
    const std::optional<TransferJob> job = listedJob(jobID);
    if (!job) {
        return;
    }
    switch (action) {
    case TransferRowAction::pause:
        run({[jobID](TransferActions& actions) {
            return actions.pause(jobID);
        }});
        break;
    case TransferRowAction::resume:
        run({[jobID](TransferActions& actions) {
            return actions.resume(jobID);
        }});
        break;
    case TransferRowAction::remove:
        run({[jobID](TransferActions& actions) {
            return actions.remove(jobID);
        }});
        break;
    case TransferRowAction::reveal:
        reveal(*job);
        break;
    case TransferRowAction::openFolder:
        TaskHandle::start(
            [](std::stop_token, QPointer<QueuePane> pane, TransferJob job) -> QCoro::Task<> {
                // The task holds the pane weakly, as it may be destroyed before the task gets
                // here.
                if (pane) {
                    co_await pane->openDownloadFolder(std::move(job));
                }
            },
            QPointer(this), *job);
        break;
    case TransferRowAction::openConnection:
        if (services_.openConnectionWindow) {
            services_.openConnectionWindow(job->connectionInstanceID);
        }
        break;
    case TransferRowAction::restart:
        askRestart(*job);
        break;
    case TransferRowAction::locateFolder:
        // The window is held weakly too: if it closes before the operation starts, the call
        // receives null.
        run({[job = *job, window = QPointer<QWidget>(window())](TransferActions& actions) {
            return actions.locateDestination(job, window);
        }});
        break;
    }
}

void QueuePane::reveal(const TransferJob& job) {
    const URL* published = job.state.completedDestination();
    // Without a completed destination there is no file to show.
    if (published == nullptr) {
        return;
    }
    QStringList items{QString::fromStdString(published->absoluteString())};
    TaskHandle::start(
        [](std::stop_token, std::shared_ptr<FileManagerReveal> fileManager,
           QStringList items) -> QCoro::Task<> { co_await fileManager->showItems(std::move(items)); },
        services_.fileManager, std::move(items));
}

QCoro::Task<> QueuePane::openDownloadFolder(TransferJob job) {
    QPointer self(this);
    const DownloadDestination destination = job.destination;
    // Resolving the destination touches the disk.
    const std::optional<std::string> resolved = co_await onPool([&]() -> std::optional<std::string> {
        // Any failure to resolve the destination becomes an empty result, and fallbackFolder()
        // supplies the folder.
        try {
            const DestinationAccess access(destination);
            return access.url().absoluteString();
        } catch (...) {
            return std::nullopt;
        }
    });
    // The pane may have been destroyed during the pool call, so services_ is not read before this
    // check.
    if (!self) {
        co_return;
    }
    // A copy of the shared pointer keeps the file manager alive through the last wait, even if the
    // pane goes.
    const auto fileManager = services_.fileManager;
    const QString folder = QString::fromStdString(resolved.value_or(fallbackFolder(job)));
    co_await fileManager->openFolder(folder);
}

void QueuePane::askRestart(TransferJob job) {
    restarting_ = std::move(job);
    // The alert is built and connected once, then reused; a second connection would answer each
    // question twice.
    if (restartAlert_ == nullptr) {
        restartAlert_ = new QMessageBox(this);
        restartAlert_->setObjectName(QStringLiteral("transfers-restart-alert"));
        restartAlert_->setWindowTitle(QStringLiteral("Quillmere"));
        restartAlert_->setIcon(QMessageBox::Warning);
        restartAlert_->setText(tr("Restart Download?"));
        restartAlert_->setInformativeText(tr("This discards this transfer's partial data and downloads the "
                                             "current remote version. Completed downloads are kept."));
        sizeAlertToText(*restartAlert_);
        QPushButton* cancel = restartAlert_->addButton(QMessageBox::Cancel);
        cancel->setObjectName(QStringLiteral("transfers-restart-cancel"));
        QPushButton* restart = restartAlert_->addButton(tr("Restart"), QMessageBox::DestructiveRole);
        restart->setObjectName(QStringLiteral("transfers-restart-confirm"));
        // Return and Escape both choose Cancel, so discarding partial data takes a deliberate
        // click or key press on Restart.
        restartAlert_->setDefaultButton(cancel);
        restartAlert_->setEscapeButton(cancel);
        connect(restartAlert_, &QMessageBox::finished, this,
                [this, restart] { confirmRestart(restartAlert_->clickedButton() == restart); });
    }
    restartAlert_->setWindowModality(Qt::WindowModal);
    // open() returns at once; the answer arrives later through finished().
    restartAlert_->open();
}

void QueuePane::confirmRestart(bool restart) {
    // Either answer clears restarting_, so a cancelled job does not linger until the next
    // question.
    const std::optional<TransferJob> job = std::exchange(restarting_, std::nullopt);
    if (restart && job) {
        run({[id = job->id](TransferActions& actions) {
            return actions.restart(id);
        }});
    }
}

void QueuePane::stepLimit(int value) {
    // Reached by the user's steps and not by updateFooter(), which blocks the stepper's signals.
    pendingLimit_ = value;
    limitTimer_.start();
}

// One change at a time: a newer value waits for the call in flight, so the queue's last word is the user's
// last step.
void QueuePane::applyLimit() {
    if (!pendingLimit_ || !instanceID_) {
        return;
    }
    if (limitInFlight_) {
        // With 4 in flight and a step to 6, the timer ends up here. When the call for 4 returns, 6
        // is still pending and is sent next.
        applyAfterFlight_ = true;
        return;
    }
    limitInFlight_ = true;
    TaskHandle::start(
        [](std::stop_token, QPointer<QueuePane> pane, std::shared_ptr<TransferActions> actions,
           std::int64_t limit, UUID instanceID) -> QCoro::Task<> {
            co_await actions->setConcurrencyLimit(limit, instanceID);
            if (!pane) {
                co_return;
            }
            // Cleared before applyLimit() below, which would otherwise see a call in flight and
            // merely set the flag again.
            pane->limitInFlight_ = false;
            // A step taken while the call ran holds a newer value: that one stays pending.
            if (pane->pendingLimit_ == limit) {
                pane->pendingLimit_.reset();
            }
            if (std::exchange(pane->applyAfterFlight_, false)) {
                pane->applyLimit();
            }
            // Shows the published limit again, or the newer choice if one is still pending.
            pane->updateFooter();
        },
        QPointer(this), services_.actions, *pendingLimit_, *instanceID_);
}

} // namespace quillmere
