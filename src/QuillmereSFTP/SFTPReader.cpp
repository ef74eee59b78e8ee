#include "QuillmereSFTP/SFTPReader.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/ChannelControl.h"
#include "QuillmereSFTP/GuardedRun.h"
#include "QuillmereSFTP/SFTPClient.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPEntryConversion.h"
#include "QuillmereSFTP/SFTPError.h"

#include <utility>

namespace quillmere {

namespace {

// Writes a failed read's line and maps its error, on whichever thread the read failed. The label is built
// only then: a successful read costs no text at all.
class ReadFailureReporter final : public SFTPReadObserver {
public:
    ReadFailureReporter(std::shared_ptr<SFTPDiagnostics> diagnostics, std::string path)
        : diagnostics_(std::move(diagnostics)), path_(std::move(path)) {}

    std::exception_ptr readFailed(const std::exception_ptr& raw, std::uint64_t offset,
                                  std::uint32_t length) noexcept override {
        try {
            diagnostics_->failure(raw, "read path=" + path_ + " offset=" + std::to_string(offset) +
                                           " length=" + std::to_string(length));
        } catch (...) {
            // The caller still gets its error when the line cannot be written.
        }
        return SFTPConnection::remoteError(raw);
    }

private:
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
    const std::string path_;
};

// Writes the line of a close that failed after its caller went on. A close that was still on its way when
// the application closed the connection failed for nobody: the handle ended with the connection.
class CloseFailureReporter final : public SFTPReadObserver {
public:
    CloseFailureReporter(std::shared_ptr<SFTPDiagnostics> diagnostics, std::string path)
        : diagnostics_(std::move(diagnostics)), path_(std::move(path)),
          sentWhileOpen_(!diagnostics_->closing()) {}

    std::exception_ptr readFailed(const std::exception_ptr& raw, std::uint64_t,
                                  std::uint32_t) noexcept override {
        try {
            if (!(sentWhileOpen_ && diagnostics_->closing())) {
                diagnostics_->failure(raw, "close file=" + path_);
            }
        } catch (...) {
            // Closing never fails, not even for want of a log line.
        }
        return raw;
    }

private:
    const std::shared_ptr<SFTPDiagnostics> diagnostics_;
    const std::string path_;
    const bool sentWhileOpen_;
};

} // namespace

SFTPReader::SFTPReader(std::shared_ptr<SFTPClient> sftp, Bytes handle,
                       std::shared_ptr<ChannelControl> control, std::shared_ptr<SFTPDiagnostics> diagnostics,
                       std::string path, std::uint32_t wholeReadLength, std::future<sftp::Attributes> opened)
    : sftp_(std::move(sftp)), handle_(std::move(handle)), control_(std::move(control)),
      diagnostics_(std::move(diagnostics)), path_(std::move(path)), wholeReadLength_(wholeReadLength),
      readFailures_(std::make_shared<ReadFailureReporter>(diagnostics_, path_)),
      prefetched_(std::move(opened)) {}

std::future<Bytes> SFTPReader::read(std::uint64_t offset, std::uint32_t length) {
    if (closed_.load()) {
        std::promise<Bytes> promise;
        promise.set_exception(
            readFailures_->readFailed(std::make_exception_ptr(SFTPError::invalidHandle()), offset, length));
        return promise.get_future();
    }
    return sftp_->read(handle_, offset, length, readFailures_);
}

RemoteFileVersion SFTPReader::attributes(std::stop_token stop) {
    try {
        return guardedRun(*control_, stop, [&] {
            if (closed_.load()) {
                throw SFTPError::invalidHandle();
            }
            std::future<sftp::Attributes> answer = takePrefetchedAttributes();
            if (!answer.valid()) {
                answer = sftp_->stat(path_);
            }
            const auto attributes = answer.get();
            // A folder opens for reading on many servers and fails only at its first read, with a status
            // that reads as a lost connection, so a job would retry it for good: its type bits tell it
            // apart first. A server that sends no type leaves it to the read.
            if (attributes.permissions && remoteEntryKind(attributes) != RemoteEntryKind::file) {
                throw RemoteError::unsupportedFile();
            }
            if (!attributes.size) {
                throw RemoteError::invalidResponse();
            }
            return RemoteFileVersion{*attributes.size, modificationDate(attributes)};
        });
    } catch (...) {
        const auto raw = std::current_exception();
        diagnostics_->failure(raw, "file attributes path=" + path_);
        std::rethrow_exception(SFTPConnection::remoteError(raw));
    }
}

void SFTPReader::prefetchAttributes() {
    if (closed_.load()) {
        return; // attributes() reports the closed handle
    }
    std::future<sftp::Attributes> answer;
    try {
        answer = sftp_->stat(path_);
    } catch (...) {
        return; // attributes() asks again and reports what fails then
    }
    std::lock_guard lock(prefetchedMutex_);
    prefetched_ = std::move(answer); // an earlier answer still on its way is dropped when it comes
}

std::future<sftp::Attributes> SFTPReader::takePrefetchedAttributes() {
    std::lock_guard lock(prefetchedMutex_);
    return std::exchange(prefetched_, {});
}

void SFTPReader::close() noexcept {
    if (closed_.exchange(true)) {
        return;
    }
    try {
        sftp_->close(handle_, std::make_shared<CloseFailureReporter>(diagnostics_, path_));
    } catch (...) {
        try {
            diagnostics_->failure(std::current_exception(), "close file=" + path_);
        } catch (...) {
            // Closing never fails, not even for want of a log line.
        }
    }
}

} // namespace quillmere
