#pragma once

// clang-format off
// Before the engine's headers: moc's own preprocessor fails on <compare> when it is the first standard header
// it meets, as it is through RemoteEntry.h.
#include <QObject>
// clang-format on

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/Job/URL.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace quillmere {

class QuillmereModel;

// The answer to a drop target for one promised file, given at most once. The one piece of the drag-out that
// any thread may call.
class PromiseCompletion {
public:
    // Called with null on success, else with the error the promise ended with.
    using Callback = std::function<void(std::exception_ptr)>;

    explicit PromiseCompletion(Callback callback) : callback_(std::move(callback)) {}
    PromiseCompletion(const PromiseCompletion&) = delete;
    PromiseCompletion& operator=(const PromiseCompletion&) = delete;

    // Hands `error` to the callback the first time; later calls do nothing. The callback runs outside the
    // lock, so it may complete other promises or call back in.
    void complete(std::exception_ptr error);

private:
    std::mutex lock_;
    Callback callback_;
};

// One dragged file or folder on its way to a drop folder. It copies nothing itself: the drop target's
// request becomes an ordinary queued download into the drop folder under the name the target chose, and the
// target is answered once that download has arrived or has stopped. Main thread; held by a shared_ptr (the
// drag, and a running delivery, keep it).
class FilePromiseWriter final : public QObject, public std::enable_shared_from_this<FilePromiseWriter> {
    Q_OBJECT

public:
    // Type names of a promised item.
    static constexpr std::string_view folderType = "inode/directory";
    static constexpr std::string_view dataType = "application/octet-stream";

    FilePromiseWriter(RemoteEntry entry, UUID instanceID, QuillmereModel* model);

    const UUID& promiseID() const { return promiseID_; }
    const RemoteEntry& entry() const { return entry_; }
    const UUID& instanceID() const { return instanceID_; }
    QuillmereModel* model() const { return model_.data(); }

    // The drag offers the entry: logs what is promised and returns its type name (folders, else by name
    // extension, else plain data). Called once, when the drag starts.
    std::string prepare() const;
    // The file name offered to the drop target: the entry's name when it is a valid file name, else
    // "Downloaded file" with the name's extension when that is valid, else "Downloaded file".
    std::string promisedFileName() const;

    // The drop target asks for the promise at `destination`: `handler` gets null once the file arrived under
    // that name, else the error (a PromiseError when it arrived elsewhere or stopped). Returns at once; the
    // handler runs later, once, on the main thread.
    void writePromise(URL destination, PromiseCompletion::Callback handler);
    // Queues the download and answers `completion`; every outcome goes there. `stop` ends the wait for the
    // download with UserCancelledError. Only through QuillmereModel::deliverPromisedDownload.
    QCoro::Task<> deliver(URL destination, std::shared_ptr<PromiseCompletion> completion,
                          std::stop_token stop);

    // The folder that holds `destination`: a file URL of a plain name inside an existing local folder, else
    // DownloadError::invalidDestination(). Looks at the folder on the pool.
    static QCoro::Task<URL> destinationFolder(URL destination);

Q_SIGNALS:
    // The download of a delivery is in the queue (a drop target may be answered now).
    void queued(quillmere::UUID jobID);

private:
    QCoro::Task<> runDelivery(URL destination, std::stop_token stop);

    const UUID promiseID_;
    const RemoteEntry entry_;
    const UUID instanceID_;
    const QPointer<QuillmereModel> model_;
    const AppLogger logger_;
};

} // namespace quillmere
