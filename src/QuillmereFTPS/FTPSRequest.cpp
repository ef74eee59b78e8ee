/*
 * Runs one FTPS transfer or command sequence over a raw request and hides the failures that a
 * fresh raw request can cure. read() loops: it asks the current raw request for a block and, when
 * that fails, either swaps in a new one and tries again or throws the failure. Every swap needs
 * that no byte has been delivered, because the new request starts at the original offset again.
 * The slot joins the reading thread with any thread that stops the request, so a stop also reaches
 * a raw request or certificate question put in later.
 */
#include "QuillmereFTPS/FTPSRequest.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPRequestError.h"
#include "QuillmereFTPS/FTPSCurl.h"

#include <thread>

namespace quillmere {

namespace {

// libcurl results of a connection that died while idle: nothing came back, or sending or receiving failed.
constexpr std::int32_t gotNothing = 52;
constexpr std::int32_t sendError = 55;
constexpr std::int32_t receiveError = 56;
// "Service not available, closing control connection": what servers say when an idle session timed out.
constexpr std::int64_t serviceNotAvailable = 421;
constexpr std::int32_t peerFailedVerification = 60;
// How long one wait for a freed connection lasts before a stop is checked again.
constexpr std::int64_t freedConnectionPollMilliseconds = 100;

} // namespace

// ---- CertificateApprovalTask ----

struct CertificateApprovalTask::State {
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the question's thread has finished. That thread sets either this or `failure`,
    // and wait() takes whichever is set as the end of the question.
    std::optional<bool> answer;
    std::exception_ptr failure;
    bool cancelled = false;
    std::stop_source stopSource;
};

std::shared_ptr<CertificateApprovalTask>
CertificateApprovalTask::start(std::shared_ptr<FTPSCertificateTrust> trust, TLSCertificate certificate) {
    // Shared by the task and the detached thread, so it lives until the later of the two lets go.
    auto state = std::make_shared<State>();
    // The question may wait for the user for as long as they take; nobody joins it. It holds only what it
    // needs, and a stopped question's answer lands in a state nobody waits on any more.
    std::thread([state, trust = std::move(trust), certificate = std::move(certificate)] {
        std::optional<bool> answer;
        std::exception_ptr failure;
        try {
            answer = trust->accept(certificate, state->stopSource.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        state->answer = answer;
        state->failure = failure;
        state->changed.notify_all();
    }).detach();
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<CertificateApprovalTask>(new CertificateApprovalTask(std::move(state)));
}

void CertificateApprovalTask::cancel() noexcept {
    // Comes before the lock because request_stop() runs registered stop callbacks on this thread,
    // and they should not run with the state locked.
    state_->stopSource.request_stop();
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->changed.notify_all();
}

bool CertificateApprovalTask::wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->cancelled || state_->answer || state_->failure; });
    // Checked first, so a cancel wins even when an answer or a failure has arrived as well.
    if (state_->cancelled) {
        throw CancellationError();
    }
    if (state_->failure) {
        std::rethrow_exception(state_->failure);
    }
    return *state_->answer;
}

// ---- RequestSlot ----

void RequestSlot::stop() noexcept {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (raw_) {
        raw_->cancel();
    }
    if (approval_) {
        // The task takes its own lock inside this one: slot first, then the task's state.
        approval_->cancel();
        approval_.reset();
    }
}

bool RequestSlot::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// Hands out a shared reference, so a caller can go on using the raw request without the lock even
// if replace() swaps it meanwhile.
std::shared_ptr<RawFTPSRequest> RequestSlot::current() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

void RequestSlot::replace(std::shared_ptr<RawFTPSRequest> raw) {
    std::lock_guard lock(mutex_);
    approval_.reset();
    raw_ = std::move(raw);
    // A stop that came before the swap could only cancel the old raw request, so the new one is
    // cancelled here, under the same lock.
    if (stopped_ && raw_) {
        raw_->cancel();
    }
}

void RequestSlot::setApproval(std::shared_ptr<CertificateApprovalTask> approval) {
    std::lock_guard lock(mutex_);
    // The task is cancelled but not kept; its wait() then throws CancellationError to whoever
    // asked the question.
    if (stopped_) {
        approval->cancel();
        return;
    }
    approval_ = std::move(approval);
}

// ---- FTPSRequest ----

FTPSRequest::FTPSRequest(FTPSConfiguration configuration, std::string path, FTPSRequestMode mode,
                         std::uint64_t offset, std::vector<std::string> commands)
    : configuration_(std::move(configuration)), path_(std::move(path)), mode_(mode), offset_(offset),
      commands_(std::move(commands)), slot_(std::make_shared<RequestSlot>(std::make_shared<RawFTPSRequest>(
                                          configuration_, path_, mode_, offset_, commands_))) {}

FTPSRequest::~FTPSRequest() = default;

// Claims the request's single reconnect. For example, code 56 on a reused connection with nothing
// received returns true the first time; the same failure again returns false, and read() goes on
// to its other checks.
bool FTPSRequest::takeStaleConnectionRetry(const FTPRequestError& error) {
    const bool staleFailure =
        error.connectionWasReused && (error.code == gotNothing || error.code == sendError ||
                                      error.code == receiveError || error.response == serviceNotAvailable);
    if (!staleFailure) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (received_ != 0 || reconnectedAfterStaleConnection_) {
        return false;
    }
    reconnectedAfterStaleConnection_ = true;
    return true;
}

bool FTPSRequest::waitForFreedConnection(const std::stop_token& stop) {
    if (!configuration_.share) {
        return false;
    }
    for (;;) {
        if (stop.stop_requested() || slot_->isStopped()) {
            throw CancellationError();
        }
        // Zero means that the wait ran out undecided, so the loop checks for a stop and waits
        // again. A positive answer gives true, a negative one false.
        const int answer =
            ftps_share_wait_for_connection(configuration_.share->handle(), freedConnectionPollMilliseconds);
        if (answer != 0) {
            return answer > 0;
        }
    }
}

std::shared_ptr<RawFTPSRequest> FTPSRequest::replaceRawRequest(const std::stop_token& stop) {
    if (slot_->isStopped()) {
        throw CancellationError();
    }
    slot_->replace(std::make_shared<RawFTPSRequest>(configuration_, path_, mode_, offset_, commands_));
    // Checked again because a stop may have come while the raw request was being made. The token
    // is checked as well as the slot, since a stop asked through it does not mark the slot.
    if (stop.stop_requested() || slot_->isStopped()) {
        throw CancellationError();
    }
    return slot_->current();
}

bool FTPSRequest::askForApproval(const TLSCertificate& certificate, const std::stop_token& stop) {
    auto task = CertificateApprovalTask::start(configuration_.trust, certificate);
    // Put in the slot before waiting, so that stop() can end the wait; the callback below does the
    // same for the caller's token. If that token has already been stopped, the callback runs at
    // once and wait() throws.
    slot_->setApproval(task);
    std::stop_callback onStop(stop, [task] { task->cancel(); });
    return task->wait();
}

Bytes FTPSRequest::read(std::int64_t length, std::stop_token stop) {
    if (stop.stop_requested() || slot_->isStopped()) {
        throw CancellationError();
    }
    auto raw = slot_->current();
    for (;;) {
        // Carries the error out of the handler, so that closing, waiting and asking the user
        // happen after the catch block has ended.
        std::optional<FTPRequestError> failure;
        try {
            Bytes bytes = raw->read(length, stop);
            std::lock_guard lock(mutex_);
            // An empty block adds nothing, so it does not rule out a later swap.
            received_ += static_cast<std::int64_t>(bytes.size());
            return bytes;
        } catch (const FTPRequestError& error) {
            failure = error;
        }

        if (takeStaleConnectionRetry(*failure)) {
            configuration_.logger.notice("Reused FTPS connection was no longer usable; connecting again " +
                                         configuration_.sessionTag());
            raw->close();
            raw = replaceRawRequest(stop);
            continue;
        }

        // The lock is held only for this look at the count, not during the waits below.
        const bool nothingReceived = [&] {
            std::lock_guard lock(mutex_);
            return received_ == 0;
        }();
        if (failure->refusedWhileLoggedIn && nothingReceived) {
            // The server holds this user to a number of sessions, and others of this connection are logged
            // in: this request goes on over the first of their connections that another request frees.
            raw->close();
            // When no connection will be freed, the refusal falls through to the throw at the end
            // of the loop.
            if (waitForFreedConnection(stop)) {
                configuration_.logger.notice("FTPS login refused while the connection's other sessions are "
                                             "logged in; going on over one they freed " +
                                             configuration_.sessionTag());
                raw = replaceRawRequest(stop);
                continue;
            }
        }
        // A certificate that was approved and still fails is not asked about again; its failure is
        // thrown.
        if (failure->code == peerFailedVerification && failure->certificate &&
            !failure->certificateWasApproved && nothingReceived) {
            configuration_.logger.notice("TLS certificate approval required " + configuration_.sessionTag() +
                                         " SHA256=" + failure->certificate->sha256Fingerprint());
            raw->close();
            if (!askForApproval(*failure->certificate, stop)) {
                throw RemoteError::tlsCertificateInvalid();
            }
            raw = replaceRawRequest(stop);
            continue;
        }
        throw std::move(*failure);
    }
}

FTPSRequest::Response FTPSRequest::headers(std::stop_token stop) {
    Response response;
    for (;;) {
        Bytes block;
        {
            // Turns a stop of the token into a stop of the whole request, for as long as this one
            // block is being read.
            std::stop_callback onStop(stop, [this] { this->stop(); });
            block = read(runToEndReadLength, stop);
        }
        if (block.empty()) {
            break;
        }
        // Checked before appending, so the body never grows past the limit. With 32 MiB, 128 full
        // blocks of 262144 bytes just fit and one more byte throws.
        if (response.body.size() + block.size() > maximumBodySize) {
            throw RemoteError::ftpCommandUnsupported();
        }
        response.body.insert(response.body.end(), block.begin(), block.end());
    }
    // Read from the slot at the end, because read() may have replaced the raw request on the way.
    response.replyText = slot_->current()->headers();
    return response;
}

void FTPSRequest::stop() noexcept {
    slot_->stop();
}

void FTPSRequest::close() noexcept {
    // Cancelling first means that close() does not have to sit out a transfer that is still
    // running.
    slot_->stop();
    if (auto raw = slot_->current()) {
        raw->close();
    }
}

} // namespace quillmere
