#pragma once

#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereTransfers/Queue/TransferQueue.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"
#include "support/InMemoryTransferQueueStore.h"

#include <functional>
#include <memory>
#include <optional>

namespace quillmere::testing {

inline const Date testNow{800000000.5};

// A queue over an in-memory store with one instance of limit 4.
struct QueueFixture {
    std::shared_ptr<InMemoryTransferQueueStore> store = std::make_shared<InMemoryTransferQueueStore>();
    ConnectionInstance instance = makeInstance(4);
    std::unique_ptr<TransferQueue> queue;

    QueueFixture() {
        queue = std::make_unique<TransferQueue>(store);
        queue->addInstance(instance);
    }

    TransferJob add(TransferJob job) {
        queue->appendJobs({job});
        return job;
    }
    TransferJob add(std::string remotePath = "/srv/report.pdf") {
        return add(makeJob(instance.id, remotePath, "report.pdf"));
    }
    TransferState stateOf(const UUID& jobID) const { return queue->job(jobID).value().state; }
    // The attempt id of the one job claimed now.
    UUID claimOne() {
        auto attempts = queue->claimAttempts(testNow);
        return attempts.at(0).id;
    }
};

// The TransferQueueError case of `operation`, or nullopt when it did not throw one.
inline std::optional<TransferQueueError::Case> queueError(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TransferQueueError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

} // namespace quillmere::testing
