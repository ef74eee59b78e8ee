#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/TLSCertificate.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere {

// One pending question: may this connection trust this server certificate?
struct CertificateApprovalRequest {
    UUID id;
    ConnectionProfile profile;
    TLSCertificate certificate;

    friend bool operator==(const CertificateApprovalRequest&, const CertificateApprovalRequest&) = default;
};

// The queue of certificate questions that FTPS connection attempts wait on. Every attempt that asks the same
// question (same profile identifier, same server, same certificate bytes) joins one request, so the user
// answers once for all of them; the certificate sheet shows the first request. An attempt whose stop is
// requested leaves with false, and a request whose last caller left goes away. Main thread; every setter
// signals only a change.
class CertificateApprovalModel final : public QObject {
    Q_OBJECT

public:
    explicit CertificateApprovalModel(QObject* parent = nullptr);
    // Answers every caller still waiting with false.
    ~CertificateApprovalModel() override;

    // Oldest first.
    const std::vector<CertificateApprovalRequest>& requests() const { return requests_; }
    // The callers waiting on a request: 0 for one that is not pending.
    std::size_t waiterCount(const UUID& requestID) const;
    // True while the application model stores the approval of the first request.
    bool isSaving() const { return isSaving_; }
    void setSaving(bool saving);
    // Why storing an approval failed last, shown under the sheet.
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> error);

    // Waits for the answer to the question: true once the approval has been stored, false when the user
    // refused, when `stop` is requested (at once when it already was, with nothing queued) and at shut-down.
    QCoro::Task<bool> request(ConnectionProfile profile, TLSCertificate certificate, std::stop_token stop);
    // Ends the request: removes it and its callers, clears the error, then answers every caller with
    // `trusted`. An identifier that is not pending answers nobody.
    void resolve(const UUID& requestID, bool trusted);

Q_SIGNALS:
    void requestsChanged();
    void waitersChanged();
    void isSavingChanged();
    void errorChanged();

private:
    using Waiter = std::shared_ptr<Continuation<bool>>;

    // A caller whose stop was requested leaves with false; the request goes when it was the last.
    void cancelWaiter(const UUID& waiterID);

    std::vector<CertificateApprovalRequest> requests_;
    std::unordered_map<UUID, std::unordered_map<UUID, Waiter>> waiters_;
    bool isSaving_ = false;
    std::optional<std::string> error_;
};

} // namespace quillmere
