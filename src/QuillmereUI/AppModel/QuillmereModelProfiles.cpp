#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <algorithm>

namespace quillmere {

QCoro::Task<> QuillmereModel::saveProfile(ConnectionProfile profile,
                                          std::optional<ConnectionCredential> credential,
                                          std::optional<UUID> previousCredentialID) {
    if (!connections_) {
        throw StartupDataError();
    }
    // The store's own rules first: a rejected edit must not have replaced the saved secret already.
    profile.validate();
    QPointer self(this);
    const auto store = connections_;
    const auto credentials = credentials_;
    const UUID credentialID = profile.credentialID;
    // Saving over a deletion would revive it: an editor or a window that still holds the profile's copy
    // must not bring it back.
    const UUID profileID = profile.id;
    const bool deleted = isDeletedProfile(profileID) || co_await onPool([&] {
                             return store->viewState().deletedProfileIDs.contains(profileID);
                         });
    if (!self) {
        co_return;
    }
    if (deleted) {
        throw DeletedConnectionError();
    }
    // Until the profile is stored, nothing refers to a new secret: the clean-up of leftovers must not take
    // it.
    const bool storesSecret = credential.has_value();
    if (storesSecret) {
        pendingCredentials_.insert(credentialID);
    }
    const auto settle = [&] {
        if (storesSecret) {
            pendingCredentials_.erase(pendingCredentials_.find(credentialID));
        }
    };
    try {
        if (credential) {
            const ConnectionCredential secret = *credential;
            co_await onPool([&] { credentials->save(secret, credentialID); });
        }
        if (self) {
            co_await onPool([&] { store->save(profile); });
        }
    } catch (const std::exception&) {
        if (self) {
            settle();
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    settle();
    const auto coordinator = coordinator_;
    if (coordinator) {
        co_await onPool([&] { coordinator->queue().updateProfile(profile); });
        if (!self) {
            co_return;
        }
    }
    if (previousCredentialID && *previousCredentialID != credentialID && coordinator) {
        // Clean-up that never fails the save. A secret that a running instance still holds goes when the
        // instance retires.
        std::set<UUID> previous{*previousCredentialID};
        co_await removeUnusedCredentials(std::move(previous), std::nullopt);
        if (!self) {
            co_return;
        }
    }
    co_await refresh();
    if (self) {
        startBackgroundSync();
    }
}

QCoro::Task<std::optional<ConnectionProfile>> QuillmereModel::storedProfile(UUID id) {
    if (!connections_) {
        throw StartupDataError();
    }
    const auto store = connections_;
    const ConnectionsViewState state = co_await onPool([&] { return store->viewState(); });
    const auto stored = std::find_if(state.profiles.begin(), state.profiles.end(),
                                     [&](const ConnectionProfile& profile) { return profile.id == id; });
    if (stored == state.profiles.end()) {
        co_return std::nullopt;
    }
    co_return *stored;
}

QCoro::Task<ConnectionProfile> QuillmereModel::trustHostKey(ConnectionProfile attempted, std::string key) {
    if (!connections_) {
        throw StartupDataError();
    }
    QPointer self(this);
    const std::optional<ConnectionProfile> stored = co_await storedProfile(attempted.id);
    if (!self) {
        co_return attempted;
    }
    // Saving the attempt's copy would undo an edit stored since the connection started, and would bring a
    // deleted profile back: saving revives a tombstone.
    if (stored && stored->hasSameServer(attempted)) {
        ConnectionProfile trusted = *stored;
        trusted.trustedHostKey = key;
        co_await saveProfile(trusted, std::nullopt, std::nullopt);
        co_return trusted;
    }
    ConnectionProfile trusted = std::move(attempted);
    trusted.trustedHostKey = std::move(key);
    const auto coordinator = coordinator_;
    if (coordinator) {
        co_await onPool([&] { coordinator->queue().updateProfile(trusted); });
        if (!self) {
            co_return trusted;
        }
    }
    co_await refresh();
    co_return trusted;
}

QCoro::Task<> QuillmereModel::connectWithSavedProfile(UUID instanceID) {
    if (!coordinator_) {
        throw StartupDataError();
    }
    QPointer self(this);
    const auto coordinator = coordinator_;
    const std::optional<ConnectionInstance> instance =
        co_await onPool([&] { return coordinator->queue().instance(instanceID); });
    if (!self || !instance) {
        co_return;
    }
    const std::optional<ConnectionProfile> stored = co_await storedProfile(instance->profile.id);
    if (!self || !stored || *stored == instance->profile) {
        co_return;
    }
    logger_.info("Connection window takes the saved profile instance=" + instanceID.uuidString() + " " +
                 stored->logDescription());
    const ConnectionProfile saved = *stored;
    co_await onPool([&] { coordinator->queue().setProfile(saved, instanceID); });
    if (!self) {
        co_return;
    }
    if (instance->profile.credentialID != saved.credentialID) {
        // The old server's secret, kept for this instance when the edit retired it.
        std::set<UUID> previous{instance->profile.credentialID};
        co_await removeUnusedCredentials(std::move(previous), std::nullopt);
        if (!self) {
            co_return;
        }
    }
    co_await refresh();
}

QCoro::Task<> QuillmereModel::deleteProfile(ConnectionProfile profile, bool removeCredential) {
    // Without the store the profile stays in the file it could not read: removing its secret would break it
    // for the next launch, and reporting success would be untrue.
    if (!connections_) {
        throw StartupDataError();
    }
    QPointer self(this);
    const auto store = connections_;
    const UUID profileID = profile.id;
    co_await onPool([&] { store->deleteProfile(profileID); });
    if (!self) {
        co_return;
    }
    co_await refresh();
    if (!self) {
        co_return;
    }
    startBackgroundSync();
    if (!removeCredential) {
        co_return;
    }
    // Its running instances lose their secrets too, as on the user's other computers; what another
    // connection uses stays. The user asked for the profile's own secret to go: a failure there is theirs
    // to know.
    const UUID credentialID = profile.credentialID;
    std::set<UUID> own{credentialID};
    const std::map<UUID, std::exception_ptr> failures =
        co_await removeUnusedCredentials(std::move(own), profile.id);
    if (const auto failure = failures.find(credentialID); failure != failures.end()) {
        std::rethrow_exception(failure->second);
    }
}

QCoro::Task<> QuillmereModel::confirmCertificate(CertificateApprovalRequest request) {
    CertificateApprovalModel& approvals = *certificateApprovals_;
    if (approvals.isSaving()) {
        co_return;
    }
    if (approvals.requests().empty() || approvals.requests().front().id != request.id) {
        co_return;
    }
    approvals.setSaving(true);
    QPointer self(this);
    std::optional<std::string> failure;
    std::exception_ptr error;
    try {
        co_await storeCertificateApproval(request);
    } catch (const std::exception& thrown) {
        failure = std::string("Could not save certificate approval. ") + thrown.what();
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        logger_.error("Saving TLS certificate approval failed", error);
        approvals.setError(std::move(failure));
        approvals.setSaving(false);
        co_return;
    }
    logger_.notice("Saved TLS certificate approval profile=" + request.profile.id.uuidString() +
                   " SHA256=" + request.certificate.sha256Fingerprint());
    approvals.resolve(request.id, true);
    approvals.setSaving(false);
}

// Where the approval goes: into the saved profile (and its running instances), or, for a profile that is not
// saved, only into the running instances of it. Throws what the first failing step throws.
QCoro::Task<> QuillmereModel::storeCertificateApproval(const CertificateApprovalRequest& request) {
    if (!connections_ || !coordinator_) {
        throw StartupDataError();
    }
    QPointer self(this);
    const auto store = connections_;
    const auto coordinator = coordinator_;
    const TLSCertificate certificate = request.certificate;
    const ConnectionProfile profile = request.profile;
    const std::optional<ConnectionProfile> saved =
        co_await onPool([&] { return store->saveCertificateApproval(certificate, profile); });
    if (!self) {
        co_return;
    }
    if (saved) {
        const ConnectionProfile updated = *saved;
        co_await onPool([&] { coordinator->queue().updateProfile(updated); });
        if (!self) {
            co_return;
        }
        startBackgroundSync();
    } else {
        co_await onPool([&] { coordinator->queue().approveCertificate(certificate, profile); });
        if (!self) {
            co_return;
        }
    }
    co_await refresh();
}

} // namespace quillmere
