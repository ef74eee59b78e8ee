#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Disk/WorkArea/CompletedStaging.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Job/DeniedItemError.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>

namespace quillmere {
namespace {

constexpr std::uint64_t progressLogBytes = 64ull * 1024 * 1024;
constexpr std::chrono::seconds progressLogInterval{30};
// The queue records a job's durable count at most this often while it changes, counted from the attempt's
// first report; the final count goes with the completion, in the same save. Recorded at once are a version
// other than the one the job holds, so that the queue refuses it (sourceChanged) before anything is copied,
// and the first growth of a job that has failed before, which sets its failure count back to 0 however soon
// the next failure comes. The manifest is what a resume relies on, the queue only shows the count: a
// download that takes less than the interval costs the queue no save of its own for progress.
constexpr std::chrono::seconds queueProgressInterval{1};

std::string failureText(const TransferFailure& failure) {
    if (const auto reason = failure.retryReason()) {
        return "retry(QuillmereTransfers.RetryReason." + std::string(rawValue(*reason)) + ")";
    }
    return "needsAttention(QuillmereTransfers.TransferIssue." + std::string(rawValue(*failure.issue())) + ")";
}

std::string decimalText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

double secondsOf(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

TransferFailure stop(TransferIssue issue) {
    return TransferFailure::needsAttention(issue);
}

TransferFailure retry(RetryReason reason) {
    return TransferFailure::retry(reason);
}

TransferFailure classifyRemote(const RemoteError& error) {
    using Case = RemoteError::Case;
    switch (error.errorCase()) {
    case Case::hostKeyApproval:
        return stop(TransferIssue::hostKeyChanged);
    case Case::tlsCertificateApproval:
    case Case::tlsCertificateInvalid:
    case Case::tlsRequired:
        return stop(TransferIssue::secureConnectionFailed);
    case Case::disconnected:
    case Case::unreachable:
    case Case::invalidResponse:
        return retry(RetryReason::connectionLost);
    case Case::timedOut:
        return retry(RetryReason::stalled);
    case Case::tooManyConnections:
        return retry(RetryReason::serverUnavailable);
    case Case::credentialsMissing:
        return retry(RetryReason::credentialsUnavailable);
    case Case::permissionDenied:
        return stop(TransferIssue::permissionDenied);
    case Case::fileNotFound:
    case Case::unsupportedFile:
        return stop(TransferIssue::sourceChanged);
    case Case::unrequestableName:
        return stop(TransferIssue::unrequestableName);
    case Case::authenticationFailed:
    case Case::invalidPrivateKey:
        return stop(TransferIssue::credentialsRejected);
    case Case::ftpCommandUnsupported:
        return stop(TransferIssue::serverUnsupported);
    case Case::resumeUnsupported:
        return stop(TransferIssue::resumeUnsupported);
    }
    return stop(TransferIssue::unexpectedFailure);
}

TransferFailure classifyDownload(const DownloadError& error) {
    using Case = DownloadError::Case;
    switch (error.errorCase()) {
    case Case::sourceChanged:
        return stop(TransferIssue::sourceChanged);
    case Case::stagingChanged:
        return stop(TransferIssue::localIO);
    case Case::invalidDestination:
        return stop(TransferIssue::destinationUnavailable);
    case Case::incompleteFile:
        return retry(RetryReason::connectionLost);
    case Case::folderTooDeep:
    case Case::tooManyEntries:
    case Case::pathTooLong:
        return stop(TransferIssue::folderTooLarge);
    case Case::insufficientSpace:
        return stop(TransferIssue::diskFull);
    case Case::writeRefused:
        // Locate Folder goes on in the same folder, or takes the download to another disk.
        return stop(TransferIssue::destinationUnavailable);
    }
    return stop(TransferIssue::localIO);
}

TransferFailure classifyPublication(const DestinationPublicationError& error) {
    using Case = DestinationPublicationError::Case;
    switch (error.errorCase()) {
    case Case::posix:
        if (error.errorNumber() == EPERM || error.errorNumber() == EACCES) {
            return stop(TransferIssue::destinationUnavailable);
        }
        if (error.errorNumber() == ENOSPC) {
            return stop(TransferIssue::diskFull);
        }
        return stop(TransferIssue::localIO);
    case Case::invalidFileName:
    case Case::fileNameTooLong:
        return stop(TransferIssue::sourceChanged);
    case Case::invalidLocation:
        return stop(TransferIssue::destinationUnavailable);
    case Case::nameRefused:
        // Locate Folder is how the item goes to a folder on another disk.
        return stop(TransferIssue::destinationUnavailable);
    case Case::suffixExhausted:
        return stop(TransferIssue::localIO);
    }
    return stop(TransferIssue::localIO);
}

TransferFailure classifyQueue(const TransferQueueError& error) {
    switch (error.errorCase()) {
    case TransferQueueError::Case::sourceChanged:
        return stop(TransferIssue::sourceChanged);
    case TransferQueueError::Case::incompleteTransfer:
        return retry(RetryReason::connectionLost);
    default:
        return stop(TransferIssue::unexpectedFailure);
    }
}

// The error number of a system error from the file system, or nullopt for any other error.
std::optional<int> posixCode(const std::system_error& error) {
    const std::error_code& code = error.code();
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        return code.value();
    }
    return std::nullopt;
}

// A local write that found the disk or the user's quota full meets the condition the free-space check
// reports before a copy, and the same holds for it: what is durable stays, and the download resumes once
// space is freed. The attempt ends as that error, with its message for the user.
std::exception_ptr spaceShortageAsDownloadError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& caught) {
        const auto code = posixCode(caught);
        if (code == ENOSPC || code == EDQUOT) {
            return std::make_exception_ptr(DownloadError::insufficientSpace());
        }
    } catch (...) {
    }
    return error;
}

// The first few of `items` as `described` words each, and how many more there are: "“a”, “b”, “c” and 2
// more".
template <typename Item, typename Describe>
std::string fewNamed(const std::vector<Item>& items, const Describe& described) {
    constexpr std::size_t namedAtMost = 3;
    std::string names;
    for (std::size_t index = 0; index < items.size() && index < namedAtMost; ++index) {
        names += (index == 0 ? "" : ", ") + described(items[index]);
    }
    if (items.size() > namedAtMost) {
        names += " and " + std::to_string(items.size() - namedAtMost) + " more";
    }
    return names;
}

// Names a few of the items the disk refused to name, in path order (folders are made before the files beside
// them, so the disk refuses them in another order), and counts the rest.
std::string refusedItemsText(std::vector<std::string> refused) {
    std::sort(refused.begin(), refused.end());
    const auto quoted = [](const std::string& path) {
        return "\u201C" + path + "\u201D";
    };
    if (refused.size() == 1) {
        return quoted(refused.front()) +
               " was not downloaded: the disk of the download folder does not accept its name. To get it, "
               "download it to a folder on another disk, or rename it on the server.";
    }
    const std::string names = fewNamed(refused, quoted);
    return std::to_string(refused.size()) +
           " items were not downloaded because the disk of the download folder does not accept their "
           "names: " +
           names + ". To get them, download them to a folder on another disk, or rename them on the server.";
}

// Names a few of the items saved under another name, in path order, with the names they were saved as, and
// counts the rest; `oneCause` and `manyCause` say why, for one item and for several.
std::string savedUnderOtherNamesText(std::vector<DownloadResult::Renamed> renamed, std::string_view oneCause,
                                     std::string_view manyCause) {
    std::sort(renamed.begin(), renamed.end(),
              [](const auto& a, const auto& b) { return a.remotePath < b.remotePath; });
    const auto described = [](const DownloadResult::Renamed& item) {
        return "\u201C" + item.remotePath + "\u201D as \u201C" + item.savedName + "\u201D";
    };
    if (renamed.size() == 1) {
        return "\u201C" + renamed.front().remotePath + "\u201D was saved as \u201C" +
               renamed.front().savedName + "\u201D: " + std::string(oneCause) + ".";
    }
    return std::to_string(renamed.size()) + " items were saved under other names because " +
           std::string(manyCause) + ": " + fewNamed(renamed, described) + ".";
}

// The items renamed since another item of their folder has a name that many disks take for the same.
std::string renamedItemsText(std::vector<DownloadResult::Renamed> renamed) {
    return savedUnderOtherNamesText(
        std::move(renamed),
        "another item in its folder has a name that differs only in letter case or Unicode form, which many "
        "disks take for the same name",
        "other items in their folders have names that differ only in letter case or Unicode form, which many "
        "disks take for the same name");
}

// The items saved beside an item of the partial download that another hand changed.
std::string besideChangedItemsText(std::vector<DownloadResult::Renamed> beside) {
    return savedUnderOtherNamesText(
        std::move(beside),
        "the item at its name in the partial download changed after it was downloaded, and was left as it is",
        "the items at their names in the partial download changed after they were downloaded, and were left "
        "as they are");
}

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

} // namespace

TransferFailure TransferCoordinator::classifyFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RemoteError& caught) {
        return classifyRemote(caught);
    } catch (const DeniedItemError& caught) {
        return classifyRemote(caught.refusal());
    } catch (const DownloadError& caught) {
        return classifyDownload(caught);
    } catch (const DestinationPublicationError& caught) {
        return classifyPublication(caught);
    } catch (const TransferQueueError& caught) {
        return classifyQueue(caught);
    } catch (const std::system_error& caught) {
        const auto code = posixCode(caught);
        if (code == ENOSPC || code == EDQUOT) {
            return stop(TransferIssue::diskFull);
        }
        if (code == EPERM || code == EACCES) {
            return stop(TransferIssue::destinationUnavailable);
        }
        return stop(TransferIssue::localIO);
    } catch (...) {
        return stop(TransferIssue::localIO);
    }
}

bool TransferCoordinator::isPermissionError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DestinationPublicationError& caught) {
        return caught.errorCase() == DestinationPublicationError::Case::posix &&
               (caught.errorNumber() == EPERM || caught.errorNumber() == EACCES);
    } catch (const std::system_error& caught) {
        const auto code = posixCode(caught);
        return code == EPERM || code == EACCES;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> TransferCoordinator::completionDetail(const DownloadResult& result) {
    const std::int64_t unsupported =
        result.skippedCount - result.unreadableCount - result.unrequestableCount - result.missingCount;
    const auto counted = [](std::int64_t count, std::string_view one, std::string_view many) {
        return std::to_string(count) + " " + std::string(count == 1 ? one : many);
    };
    std::vector<std::string> causes;
    if (unsupported > 0) {
        causes.push_back(std::to_string(unsupported) + " symbolic links or unsupported entries");
    }
    if (result.unreadableCount > 0) {
        causes.push_back(counted(result.unreadableCount, "item whose name could not be read",
                                 "items whose names could not be read"));
    }
    if (result.unrequestableCount > 0) {
        causes.push_back(counted(result.unrequestableCount,
                                 "item named with a control character, which cannot be requested over FTP",
                                 "items named with control characters, which cannot be requested over FTP"));
    }
    if (result.missingCount > 0) {
        causes.push_back(counted(result.missingCount, "item that the server listed but then could not find",
                                 "items that the server listed but then could not find"));
    }
    std::string detail;
    if (!causes.empty()) {
        detail = "Skipped " + causes.front();
        for (std::size_t index = 1; index < causes.size(); ++index) {
            detail += index + 1 == causes.size() ? " and " : ", ";
            detail += causes[index];
        }
        detail += ".";
    }
    if (!result.refused.empty()) {
        detail += (detail.empty() ? "" : " ") + refusedItemsText(result.refused);
    }
    if (!result.renamed.empty()) {
        detail += (detail.empty() ? "" : " ") + renamedItemsText(result.renamed);
    }
    if (!result.besideChanged.empty()) {
        detail += (detail.empty() ? "" : " ") + besideChangedItemsText(result.besideChanged);
    }
    if (detail.empty()) {
        return std::nullopt;
    }
    return detail;
}

void TransferCoordinator::execute(const TransferAttempt& attempt, std::stop_token stop) {
    const TransferJob& job = attempt.job;
    const Instant start = monotonicNow();
    logger_.info("Attempt started job=" + job.id.uuidString() + " attempt=" + attempt.id.uuidString() +
                 " instance=" + job.connectionInstanceID.uuidString() + " remote=" + job.remotePath +
                 " durableBytes=" + std::to_string(job.durableByteCount));
    try {
        runAttempt(attempt, stop, start);
    } catch (...) {
        recordAttemptFailure(attempt, stop, std::current_exception(), start);
    }
    settleAttempt(attempt);
}

void TransferCoordinator::runAttempt(const TransferAttempt& attempt, const std::stop_token& stop,
                                     Instant start) {
    const TransferJob& job = attempt.job;
    // A pause or removal may have landed between the claim and the start of this thread; such an attempt
    // never runs.
    const std::optional<TransferJob> current = queue_->job(job.id);
    if (!current || current->state != TransferState::transferring(attempt.id)) {
        throw CancellationError();
    }
    const std::optional<ConnectionInstance> instance = queue_->instance(job.connectionInstanceID);
    if (!instance) {
        throw TransferQueueError(TransferQueueError::Case::instanceNotFound);
    }
    if (sessions_) {
        sessions_->setLimit(instance->id, instance->maximumConcurrentTransfers);
    }
    throwIfCancelled(stop);
    const DownloadResult result = worker_->run(
        job, instance->profile, [&](const DownloadProgress& report) { progress(report, attempt, stop); },
        stop);

    const std::optional<std::string> detail = completionDetail(result);
    // The final count and the completion are one commit, and so are the claims of the jobs due next for
    // the slot it frees: one synced save instead of three, and the next job need not wait for a pass.
    std::optional<TransferQueue::ClaimFilter> next;
    if (!stop.stop_requested()) {
        next = claimFilter(wallNow());
    }
    const TransferQueue::Completion completion = queue_->completeWithProgressAndClaim(
        job.id, attempt.id, result.version.byteCount, result.version, result.destination, detail, next,
        [this](const std::vector<TransferAttempt>& claimed) {
            std::lock_guard lock(mutex_);
            for (const auto& each : claimed) {
                startingAttempts_.insert(each.job.id);
                claimedByCompletions_.push_back(each.job.id);
            }
        });
    clearError(job.id);
    if (!completion.completed) {
        return;
    }
    logger_.info("Download completed job=" + job.id.uuidString() + " attempt=" + attempt.id.uuidString() +
                 " bytes=" + std::to_string(result.version.byteCount) + " skipped=" +
                 std::to_string(result.skippedCount) + " elapsed=" + durationText(monotonicNow() - start) +
                 " destination=" + result.destination.path());
    startClaimed(completion.claimed);
    try {
        // Not synced: should a crash bring the folder of a completed job back, the sweep removes it, as
        // does the job's removal from the queue, durably, before the job leaves it. The job is completed in
        // the queue already, so Clear Finished may be removing the same folder: one at a time.
        const RemovalTurn turn(*this, job.id);
        if (!result.completedStaging || !result.completedStaging->remove()) {
            cleanup_.discard(job, StagingFolderCleanup::PartialItem::keep, false);
        }
    } catch (const std::exception& error) {
        logger_.error("Completed download staging cleanup failed job=" + job.id.uuidString(), error);
    }
}

void TransferCoordinator::recordAttemptFailure(const TransferAttempt& attempt, const std::stop_token& stop,
                                               const std::exception_ptr& error, Instant start) {
    const TransferJob& job = attempt.job;
    bool cancelled = stop.stop_requested();
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
    }
    {
        std::lock_guard lock(mutex_);
        cancelled = cancelled || stopping_;
    }
    if (cancelled) {
        logger_.info("Attempt cancelled job=" + job.id.uuidString() + " attempt=" + attempt.id.uuidString());
        // Stopped by a quit, the job is still the attempt's in the queue, which keeps its count for the
        // next start; a pause records the count as it ends.
        recordKeptProgress(attempt);
        return;
    }
    if (waitForFreeSession(attempt, error)) {
        return;
    }
    // The log keeps the original error's diagnostic text; the verdict and the user's text follow the
    // error the attempt ends as.
    const std::exception_ptr ending = spaceShortageAsDownloadError(error);
    const TransferFailure failure = classifyFailure(ending);
    logger_.error("Attempt failed job=" + job.id.uuidString() + " attempt=" + attempt.id.uuidString() +
                      " disposition=" + failureText(failure) +
                      " elapsed=" + durationText(monotonicNow() - start),
                  error);
    const Date now = wallNow();
    const bool permission =
        failure.issue() == TransferIssue::destinationUnavailable && isPermissionError(ending);
    const std::string detail = permission ? std::string(permissionDetail) : messageOf(ending);
    if (failure.issue() == TransferIssue::unrequestableName) {
        discardUnrequestable(job);
    }
    recordKeptProgress(attempt);
    bool recorded = false;
    try {
        recorded = queue_->recordFailure(job.id, attempt.id, failure, now, detail);
    } catch (const std::exception& queueError) {
        logger_.error("Transfer queue/recovery operation failed", queueError);
        setError(std::string("Could not save transfer recovery state: ") + queueError.what(), job.id);
        return;
    }
    if (recorded && failure.retryReason()) {
        const auto stored = queue_->job(job.id);
        if (stored && stored->state.retry()) {
            const double delay = RetryPolicy::wait(stored->state.retry()->at, now);
            logger_.warning("Retry scheduled job=" + job.id.uuidString() + " failures=" +
                            std::to_string(stored->consecutiveFailureCount) + " delay=" + decimalText(delay) +
                            "s durableBytes=" + std::to_string(stored->durableByteCount));
            std::lock_guard lock(mutex_);
            retryDates_[job.connectionInstanceID] =
                monotonicNow() +
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay));
        }
    }
    clearError(job.id);
}

bool TransferCoordinator::waitForFreeSession(const TransferAttempt& attempt,
                                             const std::exception_ptr& error) {
    if (!sessions_ || !RemoteError::holds(error, RemoteError::Case::tooManyConnections)) {
        return false;
    }
    const TransferJob& job = attempt.job;
    const std::optional<ConnectionInstance> instance = queue_->instance(job.connectionInstanceID);
    if (!instance) {
        return false;
    }
    // The refused attempt's own session left its place as the refusal unwound. A kept session counts: the
    // next attempt takes it.
    const std::size_t working = sessions_->sessionsHeld(instance->profile);
    if (working == 0) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        sessionLimits_.learn(instance->profile, working, monotonicNow());
    }
    logger_.notice("Attempt waits for a session the server's limit leaves free job=" + job.id.uuidString() +
                   " attempt=" + attempt.id.uuidString() + " instance=" + instance->id.uuidString() +
                   " sessions=" + std::to_string(working));
    recordKeptProgress(attempt);
    try {
        // Not counted as a failure and no hold on the connection: the job is claimed again, in its turn,
        // as soon as a download of the account ends and leaves its place.
        queue_->requeue(job.id, attempt.id);
    } catch (const std::exception& queueError) {
        logger_.error("Transfer queue/recovery operation failed", queueError);
        setError(std::string("Could not save transfer recovery state: ") + queueError.what(), job.id);
        return true;
    }
    clearError(job.id);
    return true;
}

// A job whose item no request can name fails every attempt the same way, and the job offers no resume: what
// was made for it (its staging folder and partial item, prepared when it was queued) goes as it stops, while
// its attempt still holds it, so that no later attempt meets the removal.
void TransferCoordinator::discardUnrequestable(const TransferJob& job) {
    try {
        const RemovalTurn turn(*this, job.id);
        removeStaging(job, StagingFolderCleanup::PartialItem::remove);
    } catch (const std::exception& error) {
        logger_.error("Staging cleanup of a download no request can name failed job=" + job.id.uuidString(),
                      error);
    }
}

// What the attempt made durable stays for the next one: the queue holds it while the job waits to retry (and
// after a relaunch), not a count up to a recording interval older.
void TransferCoordinator::recordKeptProgress(const TransferAttempt& attempt) {
    const std::optional<std::pair<std::uint64_t, RemoteFileVersion>> unrecorded = takeUnrecorded(attempt);
    if (!unrecorded) {
        return;
    }
    bool recorded = false;
    try {
        recorded = queue_->recordProgress(attempt.job.id, attempt.id, unrecorded->first, unrecorded->second);
    } catch (const std::exception&) {
        // The failure's own record comes next and meets the same queue: that one reports the problem.
    }
    if (!recorded) {
        // Paused meanwhile: the pause's end records it.
        std::lock_guard lock(mutex_);
        if (const auto entry = recordedProgress_.find(attempt.job.id); entry != recordedProgress_.end()) {
            entry->second.unrecorded = unrecorded;
        }
    }
}

std::optional<std::pair<std::uint64_t, RemoteFileVersion>>
TransferCoordinator::takeUnrecorded(const TransferAttempt& attempt) {
    std::lock_guard lock(mutex_);
    if (const auto entry = recordedProgress_.find(attempt.job.id); entry != recordedProgress_.end()) {
        return std::exchange(entry->second.unrecorded, std::nullopt);
    }
    return std::nullopt;
}

void TransferCoordinator::settleAttempt(const TransferAttempt& attempt) {
    const UUID& jobID = attempt.job.id;
    hideFinderProgress(jobID);
    std::optional<PendingCancellation> pending;
    {
        std::lock_guard lock(mutex_);
        const auto entry = cancellations_.find(jobID);
        if (entry != cancellations_.end() && entry->second.request.attemptID == attempt.id) {
            pending = entry->second;
            cancellations_.erase(entry);
        }
    }
    if (!pending) {
        // A pause finished without the attempt (its disk held it) left the job paused at the count the
        // queue had then: what the attempt made durable since is what a resume goes on from.
        if (const auto kept = takeUnrecorded(attempt)) {
            try {
                queue_->recordPausedProgress(attempt.job, kept->first, kept->second);
            } catch (const std::exception& error) {
                logger_.error("Transfer queue/recovery operation failed", error);
            }
        }
    } else {
        std::optional<RemovalTurn> turn;
        if (pending->isRemoval) {
            turn.emplace(*this, jobID);
        }
        bool finish = true;
        if (pending->isRemoval) {
            try {
                removeStaging(attempt.job, StagingFolderCleanup::PartialItem::remove);
            } catch (const std::exception& error) {
                try {
                    queue_->markRemovalInterrupted(pending->request, std::string(error.what()));
                } catch (const std::exception&) {
                    // The error below is what the user sees; recovery settles the job later.
                }
                setError(error.what(), jobID);
                finish = false;
            }
        }
        if (finish) {
            try {
                // A pause's end never finishes a removal recorded meanwhile for the same attempt: the
                // removal that recorded it removes the job's items first.
                pending->isRemoval ? queue_->finishCancellation(pending->request)
                                   : queue_->finishPause(pending->request, takeUnrecorded(attempt));
            } catch (const std::exception& error) {
                if (pending->isRemoval) {
                    try {
                        queue_->markRemovalInterrupted(pending->request, std::string(error.what()));
                    } catch (const std::exception&) {
                    }
                }
                setError(error.what(), jobID);
            }
        }
    }
    std::lock_guard lock(mutex_);
    loggedProgress_.erase(jobID);
    recordedProgress_.erase(jobID);
    activity_.erase(jobID);
    samples_.erase(jobID);
    smoothedRates_.erase(jobID);
    rateWindows_.erase(jobID);
    workers_.erase(jobID);
}

TransferCoordinator::RecordedProgress& TransferCoordinator::recordedProgressOf(const TransferAttempt& attempt,
                                                                               Instant now) {
    auto recorded = recordedProgress_.find(attempt.job.id);
    if (recorded == recordedProgress_.end()) {
        recorded = recordedProgress_
                       .emplace(attempt.job.id,
                                RecordedProgress{attempt.job.durableByteCount, attempt.job.remoteVersion, now,
                                                 attempt.job.consecutiveFailureCount > 0})
                       .first;
    }
    return recorded->second;
}

void TransferCoordinator::keepUnrecorded(const DownloadProgress& report, const TransferAttempt& attempt,
                                         Instant now) {
    if (!report.remoteVersion) {
        return;
    }
    std::lock_guard lock(mutex_);
    RecordedProgress& last = recordedProgressOf(attempt, now);
    if (last.bytes != report.durableBytes || last.version != report.remoteVersion) {
        last.unrecorded = std::pair(report.durableBytes, *report.remoteVersion);
    }
}

void TransferCoordinator::progress(const DownloadProgress& report, const TransferAttempt& attempt,
                                   const std::stop_token& stop) {
    const Instant now = monotonicNow();
    if (stop.stop_requested()) {
        // A stopping attempt still reports what its let-go made durable: the pause (or the next attempt,
        // after a quit) records it, so the row shows what a resume goes on from.
        keepUnrecorded(report, attempt, now);
        throw CancellationError();
    }
    const UUID& jobID = attempt.job.id;
    double rate = 0;
    std::uint64_t shown = report.durableBytes;
    bool record = false;
    bool logDue = false;
    {
        std::lock_guard lock(mutex_);
        const auto logged = loggedProgress_.find(jobID);
        logDue = logged == loggedProgress_.end() || now - logged->second.time >= progressLogInterval ||
                 (report.durableBytes >= logged->second.bytes &&
                  report.durableBytes - logged->second.bytes >= progressLogBytes);
        if (logDue) {
            loggedProgress_[jobID] = LoggedProgress{report.durableBytes, now};
        }
        Instant grewAt = now;
        std::optional<DownloadFileCounts> files = report.files;
        std::optional<std::uint64_t> received = report.receivedBytes;
        if (const auto current = activity_.find(jobID); current != activity_.end()) {
            grewAt = current->second.grewAt;
            if (!files) {
                files = current->second.files;
            }
            if (!received) {
                received = current->second.receivedBytes;
            }
        }
        // The rate and the time left follow the bytes as they arrive; only the durable ones are recorded.
        if (received) {
            received = std::max(*received, report.durableBytes);
        }
        const std::uint64_t arrived = received.value_or(report.durableBytes);
        RateWindow& window = rateWindows_[jobID];
        const bool counts = window.add(arrived, now);
        if (const auto sample = samples_.find(jobID);
            sample != samples_.end() && arrived > sample->second.first) {
            grewAt = now;
            const double seconds = secondsOf(now - sample->second.second);
            if (counts && seconds > 0) {
                smoothedRates_[jobID].update(arrived - sample->second.first, seconds);
            }
        }
        samples_[jobID] = {arrived, now};
        rate = window.bytesPerSecond().value_or(0);
        std::optional<double> remaining;
        const auto smoothed = smoothedRates_.find(jobID);
        if (rate > 0 && smoothed != smoothedRates_.end() && smoothed->second.bytesPerSecond > 0 &&
            report.remoteVersion && report.remoteVersion->byteCount > arrived) {
            remaining = static_cast<double>(report.remoteVersion->byteCount - arrived) /
                        smoothed->second.bytesPerSecond;
        }
        TransferActivity activity{report.phase,        rate,   remaining,
                                  report.durableBytes, grewAt, std::move(files)};
        activity.receivedBytes = received;
        activity.reportInterval = window.reportInterval();
        activity.preparation = report.preparation;
        activity.checking = report.checking;
        activity_[jobID] = std::move(activity);
        shown = arrived;
        if (report.remoteVersion) {
            RecordedProgress& last = recordedProgressOf(attempt, now);
            const bool otherVersion = last.version && *last.version != *report.remoteVersion;
            const bool changed = last.bytes != report.durableBytes || last.version != report.remoteVersion;
            const bool grew = report.durableBytes > last.bytes;
            // A folder's size becomes known only once it is listed: the row shows it from then on.
            const bool firstVersion = !last.version;
            record = otherVersion || firstVersion || (last.failuresToClear && grew) ||
                     (changed && now - last.time >= queueProgressInterval);
            if (record) {
                last = RecordedProgress{report.durableBytes, report.remoteVersion, now,
                                        last.failuresToClear && !grew};
            } else {
                last.unrecorded = changed
                                      ? std::optional(std::pair(report.durableBytes, *report.remoteVersion))
                                      : std::nullopt;
            }
        }
    }
    if (logDue) {
        logger_.debug("Progress job=" + jobID.uuidString() + " attempt=" + attempt.id.uuidString() +
                      " durableBytes=" + std::to_string(report.durableBytes) + " phase=" + report.phase);
    }
    if (report.startedBeside) {
        queue_->recordStartedBeside(jobID, *report.startedBeside, report.startedBesideChanged);
    }
    if (record) {
        if (!queue_->recordProgress(jobID, attempt.id, report.durableBytes, *report.remoteVersion)) {
            // Paused meanwhile: the pause records the count.
            keepUnrecorded(report, attempt, now);
            throw CancellationError();
        }
    }
    if (report.isPublishing) {
        hideFinderProgress(jobID);
        return;
    }
    std::optional<std::uint64_t> total;
    if (report.remoteVersion) {
        total = report.remoteVersion->byteCount;
    }
    if (report.temporaryURL) {
        showFinderProgress(jobID, *report.temporaryURL, shown, total);
    }
    std::shared_ptr<FinderDownloadProgress> published;
    {
        std::lock_guard lock(mutex_);
        if (const auto entry = finderProgress_.find(jobID); entry != finderProgress_.end()) {
            published = entry->second;
        }
    }
    // Outside the lock: a publisher may run the cancellation action at once, which comes back here.
    if (published) {
        published->update(shown, total, rate);
    }
}

} // namespace quillmere
