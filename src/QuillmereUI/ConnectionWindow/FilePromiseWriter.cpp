/*
 * Turns a dropped remote entry into a queued download and reports how it ended. writePromise()
 * hops to the main thread and hands the writer to the model; deliver() then wraps runDelivery(),
 * which checks the folder, queues the entry, emits queued(), waits for the download and compares
 * where it landed with where it was promised. Failures travel as exceptions up to deliver(), which
 * logs them and passes them to the PromiseCompletion. The model is held weakly, so it is tested
 * again after suspension points before it is used.
 */
#include "QuillmereUI/ConnectionWindow/FilePromiseWriter.h"

#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/AppModel/StartupDataError.h"

#include <QMimeDatabase>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quillmere {

namespace {

constexpr std::string_view fallbackName = "Downloaded file";

// Turns the validator's exception into a yes or no, so that callers can fall back to another name.
bool isValidFileName(std::string_view name) {
    try {
        KeepBothPublisher::validateFileName(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// What follows the last "." of a name that does not start with it; empty when there is none.
std::string_view nameExtension(std::string_view name) {
    // "archive.tar.gz" gives "gz"; ".profile" and "notes." both give an empty extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

AppLogger loggerOf(QuillmereModel* model) {
    return model != nullptr ? model->categoryLogger("file-promise") : AppLogger("file-promise");
}

} // namespace

void PromiseCompletion::complete(std::exception_ptr error) {
    Callback callback;
    {
        std::lock_guard guard(lock_);
        // Taking the callback out under the lock leaves null behind, so of two racing callers only
        // one finds something to call.
        callback = std::exchange(callback_, nullptr);
    }
    if (callback) {
        callback(std::move(error));
    }
}

FilePromiseWriter::FilePromiseWriter(RemoteEntry entry, UUID instanceID, QuillmereModel* model)
    : promiseID_(UUID::random()), entry_(std::move(entry)), instanceID_(instanceID), model_(model),
      logger_(loggerOf(model)) {}

std::string FilePromiseWriter::prepare() const {
    std::string type;
    if (entry_.kind == RemoteEntryKind::directory) {
        type = folderType;
    } else {
        // By the extension alone: whole-name patterns ("README", "Makefile") name no extension.
        const std::string_view extension = nameExtension(entry_.name);
        // Only the extension reaches the lookup: "report.pdf" is asked about as "file.pdf".
        // MatchExtension keeps it to the name, so no file of that name has to exist.
        const QMimeType mime =
            extension.empty()
                ? QMimeType()
                : QMimeDatabase().mimeTypeForFile(QString::fromStdString("file." + std::string(extension)),
                                                  QMimeDatabase::MatchExtension);
        // An unknown extension yields the database's default type, which is treated like no type
        // at all and becomes dataType.
        type = mime.isValid() && !mime.isDefault() ? mime.name().toStdString() : std::string(dataType);
    }
    logger_.debug("File promise prepared promise=" + promiseID_.uuidString() +
                  " instance=" + instanceID_.uuidString() + " remote=" + entry_.path + " type=" + type);
    return type;
}

std::string FilePromiseWriter::promisedFileName() const {
    if (isValidFileName(entry_.name)) {
        return entry_.name;
    }
    const std::string_view extension = nameExtension(entry_.name);
    std::string candidate(fallbackName);
    if (!extension.empty()) {
        candidate += ".";
        candidate += extension;
    }
    // The extension comes from a name that has just been rejected and may carry the cause with it,
    // so the candidate is checked as well. An invalid name ending in ".pdf" becomes "Downloaded
    // file.pdf" if that passes, else the bare fallback.
    return isValidFileName(candidate) ? candidate : std::string(fallbackName);
}

void FilePromiseWriter::writePromise(URL destination, PromiseCompletion::Callback handler) {
    auto completion = std::make_shared<PromiseCompletion>(std::move(handler));
    // shared_from_this() keeps the writer alive until the posted call has run, and requires that a
    // shared_ptr already owns it. The model is looked up inside the call because it may be gone by
    // then.
    postToMain([writer = shared_from_this(), destination = std::move(destination), completion] {
        QuillmereModel* model = writer->model();
        if (model == nullptr) {
            completion->complete(std::make_exception_ptr(StartupDataError()));
            return;
        }
        model->deliverPromisedDownload(writer, destination, completion);
    });
}

QCoro::Task<> FilePromiseWriter::deliver(URL destination, std::shared_ptr<PromiseCompletion> completion,
                                         std::stop_token stop) {
    std::exception_ptr failure;
    try {
        co_await runDelivery(destination, std::move(stop));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger_.error("File promise failed promise=" + promiseID_.uuidString() +
                          " destination=" + destination.path(),
                      failure);
    }
    // Reached on success and failure alike; `failure` is still null when runDelivery() returned
    // normally, which is what the callback takes as success.
    completion->complete(failure);
}

QCoro::Task<> FilePromiseWriter::runDelivery(URL destination, std::stop_token stop) {
    logger_.info("File promise destination received promise=" + promiseID_.uuidString() + " instance=" +
                 instanceID_.uuidString() + " remote=" + entry_.path + " destination=" + destination.path());
    if (!model_) {
        throw StartupDataError();
    }
    const URL folder = co_await destinationFolder(destination);
    // The model may have been destroyed while the folder was being checked on the pool, so the
    // test above no longer counts.
    if (!model_) {
        throw StartupDataError();
    }
    const std::vector<RemoteEntry> entries(1, entry_);
    const std::filesystem::path directory = folder.fileSystemPath().value_or("");
    const std::optional<std::string> name = destination.lastPathComponent();
    const std::vector<UUID> jobs = co_await model_->enqueue(entries, instanceID_, directory, name);
    if (jobs.empty() || !model_) {
        throw StartupDataError();
    }
    const UUID job = jobs.front();
    logger_.info("File promise queued promise=" + promiseID_.uuidString() + " job=" + job.uuidString() +
                 " destination=" + destination.path());
    // Emitted before the wait, so a listener learns of the queued job without waiting for the
    // transfer to finish.
    Q_EMIT queued(job);
    const URL published = co_await model_->awaitPromisedDownload(job, stop);

    const std::string publishedPath = published.fileSystemPath().value_or("");
    const std::string promisedPath = destination.fileSystemPath().value_or("");
    // Comparing canonical paths lets two spellings of one place match, for example one through a
    // symbolic link. The lambda may capture by reference because this coroutine's frame holds both
    // strings while it is suspended here.
    const bool samePlace = co_await onPool([&] {
        std::error_code ignored;
        return std::filesystem::weakly_canonical(publishedPath, ignored) ==
               std::filesystem::weakly_canonical(promisedPath, ignored);
    });
    if (!samePlace) {
        // The download did arrive, but not at the place the target was promised, so the target
        // gets an error that carries the published name.
        throw PromiseError::renamed(published.lastPathComponent());
    }
    logger_.info("File promise delivered promise=" + promiseID_.uuidString() + " job=" + job.uuidString() +
                 " destination=" + published.path());
}

QCoro::Task<URL> FilePromiseWriter::destinationFolder(URL destination) {
    const std::string name = destination.lastPathComponent();
    const URL folder = destination.deletingLastPathComponent().standardized();
    // Taking the name off and putting it back must reproduce the destination. For "/home/u/a.txt"
    // the folder is "/home/u" and adding "a.txt" gives the same path; a destination that does not
    // survive the round trip is refused.
    const bool plainName = destination.isFileURL() && isValidFileName(name) &&
                           folder.appendingPathComponent(name).standardized() == destination.standardized();
    const std::optional<std::string> path = plainName ? folder.fileSystemPath() : std::nullopt;
    if (!path || !path->starts_with('/')) {
        throw DownloadError::invalidDestination();
    }
    const bool isFolder = co_await onPool([&] {
        std::error_code ignored;
        // With the error_code overload a missing or unreadable folder counts as false instead of
        // throwing, and so ends as invalidDestination(). The folder is not created here.
        return std::filesystem::is_directory(*path, ignored);
    });
    if (!isFolder) {
        throw DownloadError::invalidDestination();
    }
    co_return folder;
}

} // namespace quillmere
