/*
 * Turns chosen remote entries into queued download jobs and moves an existing job to another
 * folder. A choice goes from the folder picker to enqueue, which builds the jobs, sets aside those
 * with unusable names and hands the rest to the coordinator. A new location goes from the picker
 * to relocate, which updates the queue and then resumes the job or finishes its removal. Both
 * paths end in reportFailure, which logs an error and shows it. Queue and disk work runs on the
 * pool, and code that resumes after a wait checks a QPointer before it touches the model again.
 */
#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereUI/AppModel/FolderPanelStarts.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/AppModel/UUIDListText.h"
#include "QuillmereUI/AppModel/UnusableNamesError.h"

#include <algorithm>
#include <unordered_set>

namespace quillmere {

namespace {

// Ends an access to a folder when the request ends, on every path.
class FolderAccess {
public:
    FolderAccess(std::shared_ptr<DestinationResolver> resolver, URL folder)
        : destinationResolver_(std::move(resolver)), folder_(std::move(folder)),
          granted_(destinationResolver_->startAccessing(folder_)) {}
    ~FolderAccess() {
        // A start that was refused has nothing to end, so stopAccessing is called only for a
        // granted one.
        if (granted_) {
            destinationResolver_->stopAccessing(folder_);
        }
    }
    // A copy would end the same access a second time when it is destroyed.
    FolderAccess(const FolderAccess&) = delete;
    FolderAccess& operator=(const FolderAccess&) = delete;

private:
    std::shared_ptr<DestinationResolver> destinationResolver_;
    URL folder_;
    // Declared last because members are initialised in this order: startAccessing needs both the
    // resolver and the folder in place.
    bool granted_;
};

// The job for one chosen entry; links and other entries have none.
std::optional<TransferJob> jobFor(const RemoteEntry& entry, const UUID& instanceID,
                                  const DownloadDestination& destination) {
    if (entry.kind != RemoteEntryKind::file && entry.kind != RemoteEntryKind::directory) {
        return std::nullopt;
    }
    // A listing's size and exact date identify a file's content; a folder has no one version.
    std::optional<RemoteFileVersion> version =
        entry.kind == RemoteEntryKind::file ? entry.fileVersion() : std::nullopt;
    DownloadDestination own = destination;
    // Works on a copy, so the name filled in for one entry does not carry over to the next. With a
    // promised name "a.txt" the job keeps that name; with none, the text is empty and the entry's
    // own name is taken.
    if (own.preferredFileName.empty()) {
        own.preferredFileName = entry.name;
    }
    return TransferJob::make(instanceID, entry.path, std::move(own), std::move(version), entry.kind);
}

URL folderURL(const std::filesystem::path& folder) {
    return URL::fileURL(folder.string(), true);
}

// Takes out of `jobs` those whose names the queue would refuse, which would refuse the whole request with
// them: one name that is not UTF-8 must not keep the rest of a selection from downloading.
std::vector<UnusableNamesError::Item> takeUnusableNames(std::vector<TransferJob>& jobs) {
    std::vector<UnusableNamesError::Item> unusable;
    // The name and reason are copied out before the job is erased. Only
    // DestinationPublicationError counts as a refused name; another exception leaves the function
    // and ends the request.
    std::erase_if(jobs, [&](const TransferJob& job) {
        try {
            KeepBothPublisher::validateFileName(job.destination.preferredFileName);
            return false;
        } catch (const DestinationPublicationError& reason) {
            unusable.push_back({job.destination.preferredFileName, reason});
            return true;
        }
    });
    return unusable;
}

// The original folder where the download's folder went missing or must be chosen again to be allowed;
// where the folder is there but its disk refuses the download (a name, or writing), the way on is a folder
// on another disk.
LocateFolderPurpose locatePurpose(const TransferJob& job) {
    // The two known details are recognised by their text, so they must stay the same as what was
    // stored in statusDetail. A job without a detail counts as not refused and leads to the
    // original folder.
    const bool refused = job.state.issue() == TransferIssue::destinationUnavailable && job.statusDetail &&
                         *job.statusDetail != DownloadError::invalidDestination().what() &&
                         *job.statusDetail != TransferCoordinator::permissionDetail;
    return refused ? LocateFolderPurpose::anotherDisk : LocateFolderPurpose::original;
}

} // namespace

// The result can be shorter than the selection: a file, a link and a folder give two jobs. A
// promised name goes to each job made here.
std::vector<TransferJob> QuillmereModel::downloadJobs(const std::vector<RemoteEntry>& entries,
                                                      const UUID& instanceID, const URL& directory,
                                                      const std::optional<std::string>& promisedName) {
    DownloadDestination destination;
    destination.directory = directory;
    destination.preferredFileName = promisedName.value_or("");
    std::vector<TransferJob> jobs;
    jobs.reserve(entries.size());
    for (const RemoteEntry& entry : entries) {
        if (std::optional<TransferJob> job = jobFor(entry, instanceID, destination)) {
            jobs.push_back(std::move(*job));
        }
    }
    return jobs;
}

// Returns the ids the queue answers with, which may belong to jobs it already had instead of the
// ones sent. Usable jobs are queued even when other names in the selection are refused; those are
// reported at the end by throwing UnusableNamesError. Without a coordinator it throws before
// anything is queued.
QCoro::Task<std::vector<UUID>> QuillmereModel::enqueue(std::vector<RemoteEntry> entries, UUID instanceID,
                                                       std::filesystem::path directory,
                                                       std::optional<std::string> promisedName) {
    if (!coordinator_) {
        throw StartupDataError();
    }
    QPointer self(this);
    // A shared copy keeps the coordinator alive for the pool work even if the model goes
    // meanwhile.
    const auto coordinator = coordinator_;
    const URL folder = folderURL(directory);
    // No bookmarks here: a job reaches its folder through the folder URL it stores.
    const FolderAccess access(destinationResolver_, folder);
    std::vector<TransferJob> jobs = downloadJobs(entries, instanceID, folder, promisedName);
    std::vector<UnusableNamesError::Item> unusable = takeUnusableNames(jobs);
    const std::vector<UUID> ids = co_await onPool([&] { return coordinator->enqueue(jobs); });
    // The jobs are in the queue by now, so the ids still go back; only the log line, the refresh
    // and the signal need the model.
    if (!self) {
        co_return ids;
    }
    std::unordered_set<UUID> sent;
    sent.reserve(jobs.size());
    for (const TransferJob& job : jobs) {
        sent.insert(job.id);
    }
    // An id that was not sent belongs to a job the queue matched. With A and B sent and A and X
    // returned, matched is 1 and added is 2 - 1 = 1.
    const auto matched = static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [&](const UUID& id) { return !sent.contains(id); }));
    logger_.info("Queued downloads instance=" + instanceID.uuidString() + " jobs=" + uuidListText(ids) +
                 " added=" + std::to_string(ids.size() - matched) + " matched=" + std::to_string(matched) +
                 " directory=" + folder.path() + " source=" + (promisedName ? "filePromise" : "download"));
    co_await refresh();
    // The signal goes out only after the refresh, and the model is checked again because it may
    // have gone during that wait.
    if (self && !ids.empty()) {
        Q_EMIT self->jobsQueued(ids);
    }
    // Thrown last, so the jobs that could be queued are already logged and announced when the
    // caller learns of the refused names.
    if (!unusable.empty()) {
        throw UnusableNamesError(std::move(unusable));
    }
    co_return ids;
}

void QuillmereModel::chooseDownload(std::vector<RemoteEntry> entries, UUID instanceID, QWidget* window) {
    if (entries.empty() || !folderPicker_) {
        return;
    }
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const RemoteEntry& entry : entries) {
        names.push_back(entry.name);
    }
    std::vector<std::filesystem::path> starts = FolderPanelStarts(services_.defaults).downloadStarts();
    // The task runs up to the panel at once, while `window` is certainly there.
    TaskHandle::start(
        [](std::stop_token, QPointer<QuillmereModel> self, std::shared_ptr<FolderPicker> picker,
           std::vector<std::string> names, QWidget* window, std::vector<RemoteEntry> entries, UUID instanceID,
           std::vector<std::filesystem::path> starts) -> QCoro::Task<> {
            const std::optional<std::filesystem::path> folder =
                co_await picker->chooseDownloadFolder(std::move(names), window, std::move(starts));
            // No folder means that nothing was chosen; the model may also have gone while the
            // panel was open.
            if (!folder || !self) {
                co_return;
            }
            // Remembered before the queue is asked, so the folder is kept as a start even when
            // queueing fails.
            FolderPanelStarts(self->defaults()).rememberDownload(*folder);
            // Everything is passed as a parameter because the coroutine frame keeps those.
            // Captures would be destroyed with the temporary lambda at the end of this statement,
            // while the task is still running.
            QCoro::Task<> work = [](QPointer<QuillmereModel> self, std::vector<RemoteEntry> entries,
                                    UUID instanceID, std::filesystem::path folder) -> QCoro::Task<> {
                co_await self->enqueue(std::move(entries), instanceID, std::move(folder), std::nullopt);
            }(self, std::move(entries), instanceID, *folder);
            const std::string failureLine = "Destination/queue operation failed";
            co_await self->reportFailure(std::move(work), failureLine);
        },
        QPointer(this), folderPicker_, std::move(names), window, std::move(entries), instanceID,
        std::move(starts));
}

void QuillmereModel::locateDestination(TransferJob job, QWidget* window) {
    if (!folderPicker_) {
        return;
    }
    // Worked out once from the job as the user saw it; the starting folders, the panel and the
    // remembered choice must all use the same purpose.
    const LocateFolderPurpose purpose = locatePurpose(job);
    std::vector<std::filesystem::path> starts =
        FolderPanelStarts(services_.defaults).locateStarts(job, purpose);
    TaskHandle::start(
        [](std::stop_token, QPointer<QuillmereModel> self, std::shared_ptr<FolderPicker> picker,
           QWidget* window, TransferJob job, LocateFolderPurpose purpose,
           std::vector<std::filesystem::path> starts) -> QCoro::Task<> {
            const std::optional<std::filesystem::path> folder =
                co_await picker->chooseLocateFolder(window, purpose, std::move(starts));
            if (!folder || !self) {
                co_return;
            }
            FolderPanelStarts(self->defaults()).rememberLocate(purpose, *folder);
            QCoro::Task<> work = self->relocate(std::move(job), *folder);
            const std::string failureLine = "Destination/queue operation failed";
            co_await self->reportFailure(std::move(work), failureLine);
        },
        QPointer(this), folderPicker_, window, std::move(job), purpose, std::move(starts));
}

// Takes the job as it was when the user chose the folder; its state then decides the last step.
// Throws before the queue is changed if the folder lacks the job's partial data.
QCoro::Task<> QuillmereModel::relocate(TransferJob job, std::filesystem::path folder) {
    QPointer self(this);
    // A job with bytes already on disk can go on only where its staging item lies, so the folder
    // must contain it. With a count of 0 there is nothing to match and any folder will do.
    if (job.durableByteCount != 0) {
        // Only the current prefix: partial data under another name is not this job's.
        const std::filesystem::path staging =
            folder / (std::string(DownloadWorkArea::currentPrefix) + job.id.uuidString() +
                      std::string(DownloadWorkArea::stagingSuffix));
        const bool found = co_await onPool([&] {
            // With an error code, exists answers false instead of throwing, so a folder that
            // cannot be read counts as one without the data.
            std::error_code error;
            return std::filesystem::exists(staging, error);
        });
        if (!found) {
            throw DownloadError::invalidDestination();
        }
    }
    if (!self || !coordinator_) {
        co_return;
    }
    const auto coordinator = coordinator_;
    DownloadDestination destination;
    destination.directory = folderURL(folder);
    destination.preferredFileName = job.destination.preferredFileName;
    const UUID jobID = job.id;
    // The volume is filled in first, since the queue is given the destination as it stands at the
    // relocate call. Only the folder and volume are worked out anew; the file name stays the job's
    // own.
    co_await onPool([&] {
        destination.volume = DestinationAccess::volumeOf(destination.directory);
        coordinator->queue().relocate(jobID, destination);
    });
    if (!self || !coordinator_) {
        co_return;
    }
    // The state the user saw: a removal that could not reach the folder is finished, anything else resumes.
    if (job.state.isInterruptedRemoval()) {
        co_await onPool([&] { coordinator->remove(jobID); });
    } else {
        co_await onPool([&] { coordinator->resume(jobID); });
    }
}

// The operation is held by value in this coroutine's frame, so what a lambda captured lives until
// its task has ended. The refresh follows only a success.
QCoro::Task<> QuillmereModel::perform(std::function<QCoro::Task<>()> operation) {
    QPointer self(this);
    const std::string failureLine = "User operation failed";
    const bool succeeded = co_await reportFailure(operation(), failureLine);
    if (succeeded && self) {
        co_await operationRefreshes_.run();
    }
}

// Takes a QPointer instead of using the object, so a call made after the model has gone does
// nothing.
QCoro::Task<> QuillmereModel::refreshIfAlive(QPointer<QuillmereModel> model) {
    if (model) {
        co_await model->refresh();
    }
}

// Awaits the work; a failure is logged with `failureLine` and shown in the error alert. True on success.
QCoro::Task<bool> QuillmereModel::reportFailure(QCoro::Task<> work, std::string failureLine) {
    QPointer self(this);
    // Copied so that a failure is still logged when the model goes during the work.
    const AppLogger logger = logger_;
    std::optional<std::string> message;
    try {
        co_await work;
    } catch (const std::exception& error) {
        logger.error(failureLine, error);
        // The text is copied because the exception ends with this block, while the alert is set
        // after it.
        message = error.what();
    }
    if (message && self) {
        setErrorMessage(std::move(message));
    }
    // Moving from an optional leaves it engaged, so this stays false after the alert has taken the
    // text.
    co_return !message;
}

} // namespace quillmere
