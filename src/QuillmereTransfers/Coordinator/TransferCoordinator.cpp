/*
 * Carries the coordinator from construction to destruction and keeps the records its operations
 * share. start() runs tick() on a pulse thread that sleeps in passRequests_ between passes;
 * shutdown() ends the pulse first, then the attempts, then published progress and sessions, all
 * within one deadline for the waiting. The destructor shuts down again and then waits without
 * limit for whatever was left. Shared fields are copied or swapped out under mutex_, and threads
 * are joined or waited for after it is released. Interruption and RemovalTurn mark a job for the
 * length of a scope.
 */
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <algorithm>

namespace quillmere {

// Members are initialised in the order the header declares them, and this list relies on it:
// attemptThreads_ tests settings.startThread before startThread_ moves it away, and
// preparationSyncs_, cleanup_ and nextSweep_ read members already made.
TransferCoordinator::TransferCoordinator(std::shared_ptr<TransferQueue> queue,
                                         std::shared_ptr<TransferWorker> worker, Settings settings)
    : queue_(std::move(queue)), worker_(std::move(worker)),
      clock_(settings.clock ? std::move(settings.clock) : SystemClock::shared()),
      keepAwakeService_(settings.keepAwake ? std::move(settings.keepAwake) : KeepAwake::none()),
      progressPublisher_(settings.progressPublisher ? std::move(settings.progressPublisher)
                                                    : FileProgressPublisher::none()),
      destinationResolver_(settings.destinationResolver ? std::move(settings.destinationResolver)
                                                        : DestinationResolver::folderPath()),
      mounts_(settings.mounts ? std::move(settings.mounts) : std::make_shared<MountTable>()),
      folderSyncs_(settings.folderSyncs ? std::move(settings.folderSyncs) : std::make_shared<FolderSyncs>()),
      preparationSyncs_(folderSyncs_->sharingFileSystem()),
      identityAttributes_(std::move(settings.identityAttributes)), sessions_(std::move(settings.sessions)),
      pulseInterval_(settings.pulseInterval), claimedHook_(std::move(settings.claimedHook)),
      attemptThreads_(settings.startThread ? nullptr : std::make_unique<ReusableThreads>()),
      startThread_(settings.startThread ? std::move(settings.startThread)
                                        : [threads = attemptThreads_.get()](
                                              std::function<void()> body) { threads->run(std::move(body)); }),
      passHook_(std::move(settings.passHook)), logger_(std::move(settings.logger)),
      cleanup_(folderSyncs_, identityAttributes_, destinationResolver_, logger_, mounts_),
      nextSweep_(clock_->continuousNow()) {
    queue_->observeInstances(
        [requests = passRequests_, sessions = sessions_](const std::vector<ConnectionInstance>& before,
                                                         const std::vector<ConnectionInstance>& after) {
            instancesChanged(before, after, *requests, sessions.get());
        });
}

// Matches instances by identifier. One that exists only in `after` needs nothing here, since it
// has neither old sessions nor an old limit.
void TransferCoordinator::instancesChanged(const std::vector<ConnectionInstance>& before,
                                           const std::vector<ConnectionInstance>& after,
                                           PassRequests& requests, SessionPool* sessions) {
    const auto find = [](const std::vector<ConnectionInstance>& instances, const UUID& id) {
        return std::find_if(instances.begin(), instances.end(),
                            [&](const ConnectionInstance& instance) { return instance.id == id; });
    };
    for (const ConnectionInstance& was : before) {
        const auto now = find(after, was.id);
        if (now == after.end() || now->profile != was.profile) {
            // Sessions made with the old profile are not used for the new one.
            if (sessions) {
                sessions->retire(was.id);
            }
            continue;
        }
        // Raising a limit from 2 to 4 may let queued jobs start, so a pass is asked for; lowering
        // it from 4 to 2 frees no place and only the pool is told.
        if (now->maximumConcurrentTransfers > was.maximumConcurrentTransfers) {
            requests.request();
        }
        if (sessions && now->maximumConcurrentTransfers != was.maximumConcurrentTransfers) {
            sessions->setLimit(now->id, now->maximumConcurrentTransfers);
        }
    }
}

// The observer goes first, so that changes to the instances no longer reach the pool or ask for
// passes while everything is taken down.
TransferCoordinator::~TransferCoordinator() {
    queue_->observeInstances(nullptr);
    shutdown();
    std::vector<std::jthread> helpers;
    std::vector<std::shared_future<void>> ends;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined after it: a helper that needs mutex_ to finish would
        // otherwise never end.
        helpers.swap(helpers_);
        ends = attemptEnds_;
    }
    helpers.clear(); // joins
    // An attempt that shutdown left to the disk still uses the coordinator: it goes only after the last.
    for (const auto& end : ends) {
        end.wait();
    }
    // Resetting the jthread joins it. The thread pool goes after it because startThread_ holds a
    // plain pointer to that pool, and a pass still running could use it.
    strandedPulse_.reset();
    attemptThreads_.reset();
}

void TransferCoordinator::start(bool keepAwake) {
    std::unique_lock lock(mutex_);
    if (pulse_) {
        return;
    }
    keepAwake_ = keepAwake;
    stopping_ = false;
    // A thread cannot be joined with a time limit, so the pulse announces its end through this
    // promise and shutdown() waits on the future instead.
    auto ended = std::make_shared<std::promise<void>>();
    pulseEnded_ = ended->get_future().share();
    pulse_.emplace([this, ended](std::stop_token stop) {
        while (!stop.stop_requested()) {
            tick();
            passRequests_->waitForNext(stop, pulseInterval_);
        }
        ended->set_value();
    });
    lock.unlock();
    logger_.info(std::string("Transfer coordinator started keepAwake=") + (keepAwake ? "true" : "false"));
}

std::size_t TransferCoordinator::shutdown() {
    // One deadline covers the pulse and all attempts together: if a pass takes 2 s of the 3 s to
    // end, the attempts share the remaining second. Once it has passed, each further wait only
    // polls.
    const auto deadline = std::chrono::steady_clock::now() + shutdownAttemptLimit;
    std::optional<std::jthread> pulse;
    std::shared_future<void> pulseEnded;
    std::size_t activeWorkers = 0;
    {
        std::lock_guard lock(mutex_);
        activeWorkers = workers_.size();
        stopping_ = true;
        // Leaves pulse_ empty, so a second shutdown, such as the destructor's, skips this part.
        // The join below needs the lock free, because the pass it waits for may take it.
        pulse.swap(pulse_);
        pulseEnded = pulseEnded_;
    }
    logger_.info("Stopping transfer coordinator activeWorkers=" + std::to_string(activeWorkers));
    if (pulse) {
        pulse->request_stop();
        if (pulseEnded.wait_until(deadline) == std::future_status::ready) {
            pulse->join();
        } else {
            logger_.warning("Transfer coordinator pass did not end within its limit; left to end on its own");
            std::lock_guard lock(mutex_);
            // Kept in a member because the local jthread would join on leaving this function, and
            // so wait past the limit.
            strandedPulse_ = std::move(pulse);
        }
    }
    std::vector<AttemptTask> tasks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [jobID, task] : workers_) {
            tasks.push_back(task);
        }
    }
    // The copies share their stop state with the entries in workers_. Stopping runs registered
    // stop callbacks on this thread, so it is done without the lock, which such a callback might
    // need.
    for (auto& task : tasks) {
        task.stop.request_stop();
    }
    std::vector<std::shared_future<void>> ends;
    {
        std::lock_guard lock(mutex_);
        ends = attemptEnds_;
    }
    std::size_t leftRunning = 0;
    for (const auto& end : ends) {
        if (end.wait_until(deadline) != std::future_status::ready) {
            ++leftRunning;
        }
    }
    if (leftRunning > 0) {
        // Each is inside a call that the disk holds; the kernel finishes that call, or the process's end
        // abandons it.
        logger_.warning("Transfer attempts did not end within " +
                        std::to_string(shutdownAttemptLimit.count()) +
                        " s; left to end on their own count=" + std::to_string(leftRunning));
    }
    std::unordered_map<UUID, std::shared_ptr<FinderDownloadProgress>> progress;
    std::unique_ptr<KeepAwakeActivity> activity;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that unpublishing, and ending the keep-awake activity, run without the
        // lock.
        progress.swap(finderProgress_);
        activity = std::move(powerActivity_);
    }
    for (auto& [jobID, published] : progress) {
        published->unpublish();
    }
    activity.reset();
    if (sessions_) {
        sessions_->closeAll();
    }
    try {
        queue_->compactStore();
    } catch (const std::exception& error) {
        // What was committed is stored all the same, only less compactly.
        logger_.error("Transfer queue compaction failed", error);
    }
    // Counts attempts only; a stranded pulse shows in hasWorkLeftRunning().
    return leftRunning;
}

TransferViewState TransferCoordinator::viewState() const {
    // Read before locking, since the queue is not called under mutex_. The snapshot may therefore
    // be slightly older than the activity and error beside it.
    TransferQueueSnapshot snapshot = queue_->snapshot();
    std::lock_guard lock(mutex_);
    return TransferViewState{std::move(snapshot), activity_, error_};
}

std::size_t TransferCoordinator::runningAttempts() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

bool TransferCoordinator::hasWorkLeftRunning() const {
    std::lock_guard lock(mutex_);
    if (strandedPulse_) {
        return true;
    }
    // A wait of zero only polls, so the lock is not held for an attempt's sake.
    return std::any_of(attemptEnds_.begin(), attemptEnds_.end(), [](const std::shared_future<void>& end) {
        return end.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    });
}

void TransferCoordinator::setKeepAwake(bool keepAwake) {
    std::lock_guard lock(mutex_);
    keepAwake_ = keepAwake;
}

// --- Bookkeeping ---

TransferCoordinator::Interruption::Interruption(TransferCoordinator& coordinator, const UUID& jobID)
    : coordinator_(coordinator), jobID_(jobID) {
    coordinator_.beginInterruption(jobID_);
}

TransferCoordinator::Interruption::~Interruption() {
    coordinator_.endInterruption(jobID_);
}

void TransferCoordinator::beginInterruption(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    // A count, not a flag, because operations on one job may overlap. With two under way, the
    // first to end takes it from 2 to 1 and the job stays interrupted; the second erases the entry
    // and asks for a pass.
    ++interrupting_[jobID];
}

void TransferCoordinator::endInterruption(const UUID& jobID) {
    {
        std::lock_guard lock(mutex_);
        const auto entry = interrupting_.find(jobID);
        if (entry == interrupting_.end()) {
            return;
        }
        if (entry->second > 1) {
            --entry->second;
            return;
        }
        interrupting_.erase(entry);
    }
    // The pump passed over the job while it was interrupted; a restarted job may now start.
    passRequests_->request();
}

TransferCoordinator::RemovalTurn::RemovalTurn(TransferCoordinator& coordinator, const UUID& jobID, Wait wait)
    : coordinator_(coordinator), jobID_(jobID), taken_(coordinator_.beginRemoval(jobID_, wait)) {}

TransferCoordinator::RemovalTurn::~RemovalTurn() {
    // A turn that was refused belongs to another removal; ending it here would let a third one in
    // beside that.
    if (taken_) {
        coordinator_.endRemoval(jobID_);
    }
}

bool TransferCoordinator::beginRemoval(const UUID& jobID, RemovalTurn::Wait wait) {
    std::unique_lock lock(mutex_);
    if (wait == RemovalTurn::Wait::never) {
        if (removing_.contains(jobID) || interrupting_.contains(jobID)) {
            return false;
        }
    } else if (removing_.contains(jobID)) {
        // The lock is released only for logging. The other removal may end meanwhile, which is why
        // the wait tests its condition before it sleeps.
        lock.unlock();
        logger_.notice("Removal waits for the one under way job=" + jobID.uuidString());
        lock.lock();
        removalEnded_.wait(lock, [&] { return !removing_.contains(jobID); });
    }
    // Done under the same hold of the lock as the test above: of several removals woken together,
    // the first to get here takes the turn and the others find the job listed and sleep again.
    removing_.insert(jobID);
    return true;
}

void TransferCoordinator::endRemoval(const UUID& jobID) {
    {
        std::lock_guard lock(mutex_);
        removing_.erase(jobID);
    }
    // Waiters for different jobs share this condition variable, so waking just one might pick a
    // job that is still being removed and leave the right one asleep.
    removalEnded_.notify_all();
}

void TransferCoordinator::rememberDepartedDestination(const DownloadDestination& destination) {
    std::lock_guard lock(mutex_);
    const std::string path = destination.directory.standardized().path();
    const bool known = std::any_of(
        departedDestinations_.begin(), departedDestinations_.end(),
        [&](const DownloadDestination& stored) { return stored.directory.standardized().path() == path; });
    // A folder already listed keeps its place; meeting it again does not make it newer.
    if (known) {
        return;
    }
    // The list is in order of arrival, so with 16 stored the seventeenth folder pushes out the one
    // added first.
    if (departedDestinations_.size() >= departedDestinationLimit) {
        departedDestinations_.erase(departedDestinations_.begin());
    }
    departedDestinations_.push_back(destination);
}

void TransferCoordinator::clearError(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    // An error without an owner matches no job and stays, as does one that another job has set
    // since.
    if (errorOwner_ == jobID) {
        error_.reset();
        errorOwner_.reset();
    }
}

void TransferCoordinator::clearCancellation(const UUID& jobID, const CancellationRequest& request) {
    std::lock_guard lock(mutex_);
    const auto entry = cancellations_.find(jobID);
    // Compares the attempt as well as the job, so that a cancellation recorded since for another
    // attempt of the same job is kept.
    if (entry != cancellations_.end() && entry->second.request.attemptID == request.attemptID) {
        cancellations_.erase(entry);
    }
}

void TransferCoordinator::setError(std::string text, std::optional<UUID> owner) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
    errorOwner_ = owner;
}

std::optional<TransferCoordinator::AttemptTask> TransferCoordinator::workerTask(const UUID& jobID) const {
    std::lock_guard lock(mutex_);
    const auto entry = workers_.find(jobID);
    if (entry == workers_.end()) {
        return std::nullopt;
    }
    // The copy shares the attempt's stop state and future, so the caller can stop it and wait for
    // it without the lock, even after the entry has left workers_.
    return entry->second;
}

void TransferCoordinator::removeStaging(const TransferJob& job, StagingFolderCleanup::PartialItem partial,
                                        StagingFolderCleanup::Removal removal) const {
    cleanup_.discard(job, partial, true, removal);
}

} // namespace quillmere
