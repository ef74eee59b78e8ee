#include "QuillmereUI/AppModel/ConnectionFactory.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <algorithm>

namespace quillmere {

RemoteConnector QuillmereModel::connector() const {
    if (services_.connector) {
        return services_.connector;
    }
    if (!defaultConnector_) {
        defaultConnector_ = defaultConnector(credentials_, certificateApprovalHandler());
    }
    return defaultConnector_;
}

// Runs on the FTPS client's threads: it reaches the model only on the main thread, through a weak anchor, so
// a pending connection never keeps the model alive and a gone model answers false.
CertificateApprovalHandler QuillmereModel::certificateApprovalHandler() const {
    return [anchor = std::weak_ptr(anchor_)](const ConnectionProfile& profile,
                                             const TLSCertificate& certificate, std::stop_token stop) {
        const auto answer = waitForMain<bool>(
            stop, anchor,
            [](QuillmereModel& model, std::stop_token stop, ConnectionProfile profile,
               TLSCertificate certificate) -> QCoro::Task<bool> {
                co_return co_await model.requestCertificateApproval(std::move(profile),
                                                                    std::move(certificate), std::move(stop));
            },
            profile, certificate);
        return answer.value_or(false);
    };
}

std::optional<ConnectionProfile> QuillmereModel::currentProfile(const ConnectionProfile& asked) const {
    const auto saved = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const ConnectionProfile& profile) { return profile.id == asked.id; });
    if (saved != profiles_.end()) {
        return *saved;
    }
    const auto& instances = transfers_->instances;
    const auto running =
        std::find_if(instances.begin(), instances.end(), [&](const ConnectionInstance& instance) {
            return instance.profile.id == asked.id && instance.profile.hasSameServer(asked);
        });
    if (running != instances.end()) {
        return running->profile;
    }
    return std::nullopt;
}

QCoro::Task<bool> QuillmereModel::requestCertificateApproval(ConnectionProfile profile,
                                                             TLSCertificate certificate,
                                                             std::stop_token stop) {
    if (didShutDown_) {
        co_return false;
    }
    const std::optional<ConnectionProfile> current = currentProfile(profile);
    if (!current || !current->hasSameServer(profile)) {
        co_return false;
    }
    // Approved through another window while this connection was being made.
    const std::vector<Bytes> approved = current->approvedCertificates();
    if (std::find(approved.begin(), approved.end(), certificate.der()) != approved.end()) {
        co_return true;
    }
    logger_.notice("Requesting TLS certificate approval profile=" + profile.id.uuidString() +
                   " SHA256=" + certificate.sha256Fingerprint());
    // Nothing of the model is touched after this point: the model may be gone when the answer comes.
    co_return co_await certificateApprovals_->request(*current, std::move(certificate), std::move(stop));
}

} // namespace quillmere
