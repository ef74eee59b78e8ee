/*
 * Collects certificate questions from connection attempts and holds each attempt suspended until
 * its question is answered. An attempt joins a pending request that asks the same thing or queues
 * a new one, then waits on a continuation of its own, filed under the request's id. An answer
 * takes the request and its callers out of the model before it resumes them, so resumed code finds
 * the question already gone. A stop may be requested on any thread, but its effect on the model is
 * posted to the main thread.
 */
#include "QuillmereUI/Trust/CertificateApprovalModel.h"

#include "QuillmereUI/Toolkit/Observable.h"

#include <QPointer>
#include <algorithm>

namespace quillmere {

namespace {

bool asksTheSame(const CertificateApprovalRequest& request, const ConnectionProfile& profile,
                 const TLSCertificate& certificate) {
    // All three must match. If a profile is edited to point at another server, or the server
    // presents other certificate bytes, the attempt gets a request of its own.
    return request.profile.id == profile.id && request.profile.hasSameServer(profile) &&
           request.certificate.der() == certificate.der();
}

} // namespace

CertificateApprovalModel::CertificateApprovalModel(QObject* parent) : QObject(parent) {}

CertificateApprovalModel::~CertificateApprovalModel() {
    for (auto& [requestID, callers] : waiters_) {
        for (auto& [waiterID, waiter] : callers) {
            waiter->resume(false);
        }
    }
}

std::size_t CertificateApprovalModel::waiterCount(const UUID& requestID) const {
    const auto found = waiters_.find(requestID);
    return found == waiters_.end() ? 0 : found->second.size();
}

void CertificateApprovalModel::setSaving(bool saving) {
    if (assignIfChanged(isSaving_, saving)) {
        Q_EMIT isSavingChanged();
    }
}

void CertificateApprovalModel::setError(std::optional<std::string> error) {
    if (assignIfChanged(error_, std::move(error))) {
        Q_EMIT errorChanged();
    }
}

QCoro::Task<bool> CertificateApprovalModel::request(ConnectionProfile profile, TLSCertificate certificate,
                                                    std::stop_token stop) {
    // Identifies this one caller, so a stop can withdraw it without touching others that joined
    // the same request.
    const UUID waiterID = UUID::random();
    // The stop may come on any thread: the callback only posts, and only a shared_ptr crosses threads.
    const auto cancel = std::make_shared<std::function<void()>>([self = QPointer(this), waiterID] {
        if (self) {
            self->cancelWaiter(waiterID);
        }
    });
    std::stop_callback onStop(stop, [cancel] { postToMain([cancel] { (*cancel)(); }); });
    // Also catches a stop whose posted cancellation has not arrived yet.
    if (stop.stop_requested()) {
        co_return false;
    }

    auto pending = std::find_if(requests_.begin(), requests_.end(), [&](const auto& request) {
        return asksTheSame(request, profile, certificate);
    });
    UUID requestID;
    if (pending == requests_.end()) {
        requestID = UUID::random();
        requests_.push_back({requestID, std::move(profile), std::move(certificate)});
        waiters_[requestID];
        Q_EMIT requestsChanged();
    } else {
        // A joining caller adds only its continuation; the request keeps the profile and
        // certificate of the attempt that asked first.
        requestID = pending->id;
    }
    const auto waiter = std::make_shared<Continuation<bool>>();
    waiters_[requestID][waiterID] = waiter;
    Q_EMIT waitersChanged();
    // Nothing of the model is touched after this point: the model may be gone when the answer comes.
    co_return co_await *waiter;
}

void CertificateApprovalModel::resolve(const UUID& requestID, bool trusted) {
    // Taking the callers out first means that a slot which calls resolve() again for this id finds
    // nobody left to answer. The local node keeps the continuations alive until the loop below has
    // resumed them.
    auto taken = waiters_.extract(requestID);
    const auto removed =
        std::erase_if(requests_, [&](const auto& request) { return request.id == requestID; });
    if (removed > 0) {
        Q_EMIT requestsChanged();
    }
    setError(std::nullopt);
    if (taken.empty()) {
        return;
    }
    Q_EMIT waitersChanged();
    for (auto& [waiterID, waiter] : taken.mapped()) {
        waiter->resume(trusted);
    }
}

void CertificateApprovalModel::cancelWaiter(const UUID& waiterID) {
    // Iterates over a copy because resolve() takes the id by reference and erases the request it
    // belongs to; an id inside requests_ would change during that erase.
    const std::vector<CertificateApprovalRequest> pending = requests_;
    for (const auto& request : pending) {
        const auto callers = waiters_.find(request.id);
        if (callers == waiters_.end()) {
            continue;
        }
        auto leaving = callers->second.extract(waiterID);
        if (leaving.empty()) {
            continue;
        }
        leaving.mapped()->resume(false);
        if (callers->second.empty()) {
            // The last caller has left, so nobody needs the answer any more. resolve() drops the
            // request and signals it, which also closes a sheet that shows it.
            resolve(request.id, false);
        } else {
            Q_EMIT waitersChanged();
        }
        return;
    }
}

} // namespace quillmere
