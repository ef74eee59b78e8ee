#pragma once

#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere {

// Sets the model's state that its own operations (the refresh, shut-down) set, for tests of the operations
// that read it. Each setter signals as the model's own would.
struct QuillmereModelTestAccess {
    static void setProfiles(QuillmereModel& model, std::vector<ConnectionProfile> profiles) {
        model.setProfiles(std::move(profiles));
    }
    static void setTransfers(QuillmereModel& model, TransferQueueSnapshot transfers) {
        model.setTransfers(std::move(transfers));
    }
    static void setActivity(QuillmereModel& model, std::unordered_map<UUID, TransferActivity> activity) {
        model.setActivity(std::move(activity));
    }
    static void setNotificationStatus(QuillmereModel& model, NotificationAuthorization status) {
        model.setNotificationStatus(status);
    }
    static void setSyncStatus(QuillmereModel& model, std::string status, std::optional<std::string> error) {
        model.setSyncStatus(std::move(status));
        model.setSyncError(std::move(error));
    }
    static void setDidShutDown(QuillmereModel& model, bool didShutDown) { model.didShutDown_ = didShutDown; }
    // A waiter as a promised download's registration leaves it.
    static void addPromiseWaiter(QuillmereModel& model, const UUID& token, PromiseWaiter waiter) {
        model.promiseWaiters_.insert_or_assign(token, std::move(waiter));
        Q_EMIT model.promiseWaitersChanged();
    }
    static void addPromiseTask(QuillmereModel& model, const UUID& token, TaskHandle task) {
        model.promiseTasks_.insert_or_assign(token, std::move(task));
    }
    static void setHasTakenWindowsToRestore(QuillmereModel& model, bool taken) {
        model.hasTakenWindowsToRestore_ = taken;
    }
};

} // namespace quillmere
