#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/RemoteSession.h"
#include "QuillmereCore/TLSCertificate.h"
#include "QuillmereFTPS/FTPSConfiguration.h"
#include "QuillmereFTPS/RawFTPSRequest.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// A running certificate question: asks the connection's trust on a thread of its own, so that stopping the
// request that waits for it can end the wait at once. An answer that comes after a cancel is ignored.
class CertificateApprovalTask {
public:
    static std::shared_ptr<CertificateApprovalTask> start(std::shared_ptr<FTPSCertificateTrust> trust,
                                                          TLSCertificate certificate);

    // Ends a waiting wait() with CancellationError and asks the approval handler to stop. Returns at once.
    void cancel() noexcept;
    // The answer; rethrows the question's failure; CancellationError once cancelled.
    bool wait();

private:
    struct State;
    explicit CertificateApprovalTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The current raw request of an FTPS request and the request's stop state, behind a lock so that any thread
// can stop it at any moment.
class RequestSlot {
public:
    explicit RequestSlot(std::shared_ptr<RawFTPSRequest> raw) : raw_(std::move(raw)) {}

    // Stops for good: cancels the raw request and any certificate question, now and whenever one is put in
    // later. Returns at once.
    void stop() noexcept;
    bool isStopped() const;
    std::shared_ptr<RawFTPSRequest> current() const;
    void replace(std::shared_ptr<RawFTPSRequest> raw);
    void setApproval(std::shared_ptr<CertificateApprovalTask> approval);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<RawFTPSRequest> raw_;
    std::shared_ptr<CertificateApprovalTask> approval_;
    bool stopped_ = false;
};

// One transfer or command sequence, read block by block or run to its end. Before it has delivered any byte
// it transparently replaces its raw request when the reused connection turned out dead (once) and when the
// server's certificate needed the user's approval (repeated with the certificate pinned).
class FTPSRequest {
public:
    static constexpr std::int64_t runToEndReadLength = 262144;
    static constexpr std::size_t maximumBodySize = RemoteSession::maximumListingBytes;

    struct Response {
        Bytes body;
        std::string replyText;
    };

    // Throws the raw request's set-up failure.
    FTPSRequest(FTPSConfiguration configuration, std::string path, FTPSRequestMode mode, std::uint64_t offset,
                std::vector<std::string> commands);
    ~FTPSRequest();
    FTPSRequest(const FTPSRequest&) = delete;
    FTPSRequest& operator=(const FTPSRequest&) = delete;

    // At most `length` bytes; empty when the transfer has ended. Throws CancellationError, FTPRequestError,
    // RemoteError tlsCertificateInvalid (approval declined), whatever the approval question throws, or the
    // set-up failure of a repeated raw request.
    Bytes read(std::int64_t length, std::stop_token stop = {});
    // Runs the request to its end: everything the data connection delivered (at most 32 MiB, beyond which
    // RemoteError ftpCommandUnsupported) and the text of every server reply.
    Response headers(std::stop_token stop = {});
    // Stops the request and waits until its raw request is idle. Safe to repeat, also after a failure.
    void close() noexcept;
    // Stops the request from any thread; every read from then on fails with CancellationError.
    void stop() noexcept;

    const FTPSConfiguration& configuration() const { return configuration_; }

private:
    bool takeStaleConnectionRetry(const FTPRequestError& error);
    // After the server refused a login for the connection's other sessions: waits until another request of
    // the connection frees a logged-in connection (true), or until none holds one to free (false).
    bool waitForFreedConnection(const std::stop_token& stop);
    std::shared_ptr<RawFTPSRequest> replaceRawRequest(const std::stop_token& stop);
    bool askForApproval(const TLSCertificate& certificate, const std::stop_token& stop);

    const FTPSConfiguration configuration_;
    const std::string path_;
    const FTPSRequestMode mode_;
    const std::uint64_t offset_;
    const std::vector<std::string> commands_;
    const std::shared_ptr<RequestSlot> slot_;
    std::mutex mutex_;
    std::int64_t received_ = 0;
    bool reconnectedAfterStaleConnection_ = false;
};

} // namespace quillmere
