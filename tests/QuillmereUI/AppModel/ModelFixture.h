#pragma once

#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/FakeWorker.h"
#include "support/InMemoryTransferQueueStore.h"
#include "support/ui/HeldPoolExecutor.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

// A model over a real queue in memory and a coordinator whose downloads wait for the test.
struct ModelWithQueue {
    ModelTestServices fakes;
    std::shared_ptr<InMemoryTransferQueueStore> store;
    std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
    std::unique_ptr<QuillmereModel> model;

    explicit ModelWithQueue(std::optional<TransferQueueSnapshot> stored = std::nullopt,
                            const std::function<void(QuillmereModel::Services&)>& adjust = {})
        : store(std::make_shared<InMemoryTransferQueueStore>(std::move(stored))) {
        QuillmereModel::Services services = fakes.services();
        services.queueStore = store;
        services.worker = worker;
        if (adjust) {
            adjust(services);
        }
        model = std::make_unique<QuillmereModel>(std::move(services));
        if (!model->coordinator()) {
            throw std::logic_error("the test's queue did not open: " + model->startupError().value_or(""));
        }
    }

    TransferQueue& queue() const { return model->coordinator()->queue(); }
};

// A queue holding `instances` and `jobs`.
inline TransferQueueSnapshot queueOf(std::vector<ConnectionInstance> instances,
                                     std::vector<TransferJob> jobs = {}) {
    TransferQueueSnapshot snapshot = TransferQueueSnapshot::empty();
    snapshot.instances = std::move(instances);
    snapshot.jobs = std::move(jobs);
    return snapshot;
}

// `job` in another state; a completed job has all its bytes.
inline TransferJob inState(TransferJob job, TransferState state) {
    if (state.is(TransferState::Case::completed) && job.remoteVersion) {
        job.durableByteCount = job.remoteVersion->byteCount;
    }
    job.state = std::move(state);
    return job;
}

// Runs `task` on its own; the flag says when it has ended.
inline std::shared_ptr<bool> launch(QCoro::Task<> task) {
    auto ended = std::make_shared<bool>(false);
    [](QCoro::Task<> task, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        co_await task;
        *ended = true;
    }(std::move(task), ended);
    return ended;
}

// The model's records (category "app") whose message begins with `prefix`, at any level.
inline std::vector<std::string> appLog(const LogRecorder& log, std::string_view prefix) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category == "app" && record.message.starts_with(prefix)) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

// Runs the event loop, releasing every held pool call, until `done` holds.
inline bool releaseUntil(HeldPoolExecutor& pool, const std::function<bool()>& done) {
    return waitUntil([&] {
        pool.releaseAll();
        return done();
    });
}

} // namespace quillmere::testing

namespace quillmere {

// The names the model's tests use, for all of them at once.
using testing::HeldPoolExecutor;
using testing::inState;
using testing::launch;
using testing::ModelWithQueue;
using testing::queueOf;
using testing::runToEnd;
using testing::waitUntil;
using Access = QuillmereModelTestAccess;

} // namespace quillmere
