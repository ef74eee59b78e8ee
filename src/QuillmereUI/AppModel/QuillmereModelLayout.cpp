/*
 * Records which connection windows and All Transfers windows are open, and works out at start
 * which of them to reopen. Claims and browser paths change on the model, and each such change goes
 * through saveWindowSessions, which hands a new layout to a serial writer only if it differs from
 * the last one. Saving is held back until takeWindowsToRestore has set hasTakenWindowsToRestore_.
 * The writer and the pool work on copies, and results come back to the model on the main thread.
 */
#include "QuillmereCore/SerialQueue.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/AppModel/UUIDListText.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace quillmere {

namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
}

std::vector<UUID> instanceIDs(const std::vector<WindowSession>& sessions) {
    std::vector<UUID> ids;
    ids.reserve(sessions.size());
    for (const WindowSession& session : sessions) {
        ids.push_back(session.instanceID);
    }
    return ids;
}

} // namespace

WindowLayout QuillmereModel::openWindowsLayout() const {
    WindowLayout layout;
    // Only instances claimed by a window are kept, in the order of the instance list. A path
    // recorded for an unclaimed instance is left out, and a claimed one without a path is saved
    // with none.
    for (const ConnectionInstance& instance : transfers_->instances) {
        if (!windowClaims_.contains(instance.id)) {
            continue;
        }
        const auto path = browserPaths_.find(instance.id);
        layout.connections.push_back(WindowSession{
            instance.id, instance.profile,
            path == browserPaths_.end() ? std::nullopt : std::optional<std::string>(path->second)});
    }
    layout.allTransfers = allTransfersClaims_ > 0;
    return layout;
}

// The layout is worked out and compared here, on the main thread; the file is written by one serial writer
// in call order, so the last layout handed over is the one the file ends with.
void QuillmereModel::saveWindowSessions() {
    // Until the last session's windows have been taken, the open ones say nothing about what to
    // keep, and a save would replace the layout in the file.
    if (!windowSessions_ || didShutDown_ || !hasTakenWindowsToRestore_) {
        return;
    }
    WindowLayout layout = openWindowsLayout();
    // Compared with the last layout handed over, not the last one written. If the file holds A, B
    // is waiting to be written and the windows return to A, then A must be queued too, or the file
    // would end with B.
    if (layout == (handedLayout_ ? *handedLayout_ : savedLayout_)) {
        return;
    }
    handedLayout_ = layout;
    if (!layoutWriter_) {
        layoutWriter_ = std::make_shared<SerialQueue>("window layout");
    }
    // The task runs away from the main thread, so it only passes `self` on; the pointer is
    // followed inside postToMain.
    layoutWriter_->async(
        [store = *windowSessions_, logger = logger_, self = QPointer(this), layout = std::move(layout)] {
            try {
                store.save(layout.connections, layout.allTransfers);
            } catch (const std::exception& error) {
                logger.error("Saving open windows failed", error);
                // The next call compares with what the file holds and so writes again.
                postToMain([self, layout] {
                    // A newer layout handed over meanwhile has its own write to come and must
                    // remain the one compared with.
                    if (self && self->handedLayout_ == layout) {
                        self->handedLayout_.reset();
                    }
                });
                return;
            }
            logger.info("Saved open windows connections=" + uuidListText(instanceIDs(layout.connections)) +
                        " allTransfers=" + boolText(layout.allTransfers));
            postToMain([self, layout] {
                // While handedLayout_ is set, comparisons use that one; this value counts again
                // once a failed write has cleared it.
                if (self) {
                    self->savedLayout_ = layout;
                }
            });
        });
}

// The empty task runs after the writes queued before it, so returning from sync means they are
// over, whether they succeeded or failed. sync blocks, hence the pool, and the local pointer keeps
// the writer alive during the wait.
QCoro::Task<> QuillmereModel::layoutWritten() {
    const std::shared_ptr<SerialQueue> writer = layoutWriter_;
    if (writer) {
        co_await onPool([&] { writer->sync([] {}); });
    }
}

void QuillmereModel::claimAllTransfers() {
    // A count and not a flag: with two claims, releasing one leaves 1 and the layout still has
    // allTransfers set.
    ++allTransfersClaims_;
    logger_.debug("Claimed All Transfers window claims=" + std::to_string(allTransfersClaims_));
    saveWindowSessions();
}

void QuillmereModel::releaseAllTransfers() {
    // Held at 0, since a release without a claim would otherwise give -1, and the next claim would
    // only reach 0 and count as no window.
    allTransfersClaims_ = std::max<std::int64_t>(allTransfersClaims_ - 1, 0);
    logger_.debug("Released All Transfers window claims=" + std::to_string(allTransfersClaims_));
    saveWindowSessions();
}

void QuillmereModel::setBrowserPath(std::string path, const UUID& instanceID) {
    const auto found = browserPaths_.find(instanceID);
    if (found != browserPaths_.end() && found->second == path) {
        return;
    }
    browserPaths_.insert_or_assign(instanceID, std::move(path));
    saveWindowSessions();
}

std::optional<std::string> QuillmereModel::browserPath(const UUID& instanceID) const {
    const auto found = browserPaths_.find(instanceID);
    return found == browserPaths_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Hands out the saved layout once. An instance the queue still has is reopened as it is, and a
// missing one is added again under its old id with the saved profile. The result is empty if there
// is nothing to reopen, if the windows were already taken or if the model goes during a wait.
QCoro::Task<RestoredWindows> QuillmereModel::takeWindowsToRestore(std::string requester) {
    // Emptied before the first wait, so a second request meanwhile finds nothing to restore.
    const WindowLayout layout = std::exchange(layoutToRestore_, WindowLayout());
    if (hasTakenWindowsToRestore_) {
        co_return RestoredWindows();
    }
    if (!coordinator_ || (layout.connections.empty() && !layout.allTransfers)) {
        logger_.notice("Window restore asked for by " + requester + ": nothing to reopen");
        // Set here as well, because saveWindowSessions would otherwise write nothing for the rest
        // of the session.
        hasTakenWindowsToRestore_ = true;
        co_return RestoredWindows();
    }
    QPointer self(this);
    const auto coordinator = coordinator_;
    const auto store = connections_;
    std::set<UUID> deletedProfiles = deletedProfiles_;
    // Deletions known to the model are joined with those in the store, so a profile named by
    // either counts as deleted. The coroutine waits meanwhile, so the set is not used from two
    // threads at once.
    const TransferQueueSnapshot queued = co_await onPool([&] {
        if (store) {
            const std::set<UUID> tombstones = store->viewState().deletedProfileIDs;
            deletedProfiles.insert(tombstones.begin(), tombstones.end());
        }
        return coordinator->queue().snapshot();
    });
    if (!self) {
        co_return RestoredWindows();
    }
    std::unordered_set<UUID> stored;
    for (const ConnectionInstance& instance : queued.instances) {
        stored.insert(instance.id);
    }
    std::unordered_set<UUID> withJobs;
    for (const TransferJob& job : queued.jobs) {
        withJobs.insert(job.connectionInstanceID);
    }
    std::vector<UUID> restored;
    std::unordered_set<UUID> seen;
    for (const WindowSession& session : layout.connections) {
        // A layout that names an instance twice reopens it once, at its first place.
        if (!seen.insert(session.instanceID).second) {
            continue;
        }
        // A window of a deleted connection shows nothing but the downloads in its list: without any, it
        // would come back empty at every start, and its instance would hold the deleted connection's
        // secret for good. Its instance, if the queue has it, retires as any unclaimed one does.
        if (deletedProfiles.contains(session.profile.id) && !withJobs.contains(session.instanceID)) {
            logger_.notice("Window restore leaves out the window of a deleted connection instance=" +
                           session.instanceID.uuidString());
            continue;
        }
        if (stored.contains(session.instanceID)) {
            restored.push_back(session.instanceID);
            continue;
        }
        const ConnectionInstance instance(session.instanceID, session.profile,
                                          session.profile.concurrencyLimit);
        // Held until the model has been checked, as the log line needs it. A window that fails is
        // left out and the loop goes on with the others.
        std::exception_ptr failure;
        try {
            co_await onPool([&] { coordinator->queue().addInstance(instance); });
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return RestoredWindows();
        }
        if (failure) {
            logger_.error("Restoring connection window instance=" + session.instanceID.uuidString() +
                              " failed",
                          failure);
        } else {
            restored.push_back(session.instanceID);
        }
    }
    logger_.notice("Window restore asked for by " + requester + ": reopening connection windows instances=" +
                   uuidListText(restored) + " allTransfers=" + boolText(layout.allTransfers));
    // Saves are let through only after this refresh, because openWindowsLayout reads the model's
    // instance list.
    co_await refresh();
    if (!self) {
        co_return RestoredWindows();
    }
    hasTakenWindowsToRestore_ = true;
    RestoredWindows windows;
    windows.connections = std::move(restored);
    windows.allTransfers = layout.allTransfers;
    co_return windows;
}

} // namespace quillmere
