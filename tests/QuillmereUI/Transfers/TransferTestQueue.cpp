/*
 * Builds a queue snapshot whose instances and jobs go by short names, and writes down the engine
 * calls a transfer list makes as readable strings. Both name maps are filled when an instance or
 * job is added, so the UUID in a later call turns back into the name the test gave. The recorded
 * actions all end in record, which logs the call, waits if calls are being held, and then runs the
 * test's hook.
 */
#include "TransferTestQueue.h"

#include <stdexcept>

namespace quillmere::testing {

UUID TestQueue::instance(const std::string& name, std::int64_t limit) {
    const UUID id = UUID::random();
    ConnectionProfile profile =
        ConnectionProfile::make(UUID::random(), name, "127.0.0.1", 22, "tester", ConnectionProtocol::sftp,
                                AuthenticationMethod::password, UUID::random(), ".", limit);
    snapshot.instances.emplace_back(id, std::move(profile), limit);
    ids_[name] = id;
    names_[id] = name;
    return id;
}

TransferJob& TestQueue::job(const std::string& name, const UUID& instance, TransferState state) {
    DownloadDestination destination{URL::fileURL("/downloads", true), std::nullopt, name};
    TransferJob job = TransferJob::make(instance, "/remote/" + name, std::move(destination));
    job.state = std::move(state);
    ids_[name] = job.id;
    names_[job.id] = name;
    snapshot.jobs.push_back(std::move(job));
    // This reference points into the jobs vector, so adding or removing a job can leave it
    // dangling; look the job up by name again afterwards.
    return snapshot.jobs.back();
}

TransferJob& TestQueue::operator[](const std::string& name) {
    // An unknown name throws here; a name that belongs to an instance or a removed job reaches the
    // throw below.
    const UUID& wanted = ids_.at(name);
    for (TransferJob& job : snapshot.jobs) {
        if (job.id == wanted) {
            return job;
        }
    }
    throw std::out_of_range("no job " + name);
}

std::string TestQueue::name(const UUID& id) const {
    const auto found = names_.find(id);
    return found == names_.end() ? id.uuidString() : found->second;
}

std::vector<std::string> TestQueue::names(const std::vector<UUID>& ids) const {
    std::vector<std::string> found;
    for (const UUID& id : ids) {
        found.push_back(name(id));
    }
    return found;
}

void TestQueue::remove(const std::string& name) {
    std::erase_if(snapshot.jobs, [&](const TransferJob& job) { return job.id == ids_.at(name); });
}

QCoro::Task<> RecordingTransferActions::move(UUID jobID, std::optional<UUID> before) {
    return record("move " + queue_.name(jobID) +
                  (before ? " before " + queue_.name(*before) : " to the end"));
}

QCoro::Task<> RecordingTransferActions::setConcurrencyLimit(std::int64_t limit, UUID instanceID) {
    return record("limit " + std::to_string(limit) + " of " + queue_.name(instanceID));
}

QCoro::Task<> RecordingTransferActions::locateDestination(TransferJob job, QWidget* window) {
    lastWindow = window;
    return record("locate " + queue_.name(job.id));
}

// The string is taken by value because the coroutine must still own it after the wait, when
// afterCall reads it.
QCoro::Task<> RecordingTransferActions::record(std::string call) {
    calls_.push_back(call);
    if (holding_) {
        co_await held_.wait();
    }
    if (afterCall) {
        afterCall(call);
    }
}

} // namespace quillmere::testing
