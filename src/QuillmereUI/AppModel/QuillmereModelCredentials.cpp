#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <filesystem>

namespace quillmere {

namespace {

// Who holds which secret, read when a removal is about to be decided.
struct CredentialUse {
    // Held by a stored profile record or a connection instance other than those of the leaving profile. A
    // deleted record counts: its secret is the one its deletion kept.
    std::set<UUID> elsewhere;
    // Held by the leaving profile's own instances (a secret from before an edit of its server).
    std::set<UUID> leavingInstances;
};

CredentialUse credentialUse(const ConnectionStore& store, const TransferCoordinator* coordinator,
                            const std::optional<UUID>& leaving) {
    CredentialUse use{store.referencedCredentialIDs(leaving), {}};
    if (coordinator != nullptr) {
        for (const ConnectionInstance& instance : coordinator->queue().snapshot().instances) {
            if (instance.profile.id == leaving) {
                use.leavingInstances.insert(instance.profile.credentialID);
            } else {
                use.elsewhere.insert(instance.profile.credentialID);
            }
        }
    }
    return use;
}

} // namespace

QCoro::Task<std::map<UUID, std::exception_ptr>>
QuillmereModel::removeUnusedCredentials(std::set<UUID> candidates, std::optional<UUID> leaving,
                                        CredentialRemoval removal) {
    std::map<UUID, std::exception_ptr> failures;
    if (!connections_) {
        co_return failures;
    }
    QPointer self(this);
    const auto store = connections_;
    const auto coordinator = coordinator_;
    const auto credentials = credentials_;
    // Who uses what is read right before the removals, in the same call: a secret stored meanwhile for a
    // profile that is being saved is not among the candidates (see pendingCredentials_).
    co_await onPool([&] {
        const CredentialUse use = credentialUse(*store, coordinator.get(), leaving);
        candidates.insert(use.leavingInstances.begin(), use.leavingInstances.end());
        for (const UUID& id : candidates) {
            if (use.elsewhere.contains(id)) {
                continue;
            }
            try {
                if (removal == CredentialRemoval::ownOnly) {
                    credentials->deleteOwnCredential(id);
                } else {
                    credentials->deleteCredential(id);
                }
            } catch (const std::exception&) {
                failures.emplace(id, std::current_exception());
            }
        }
    });
    if (self) {
        for (const auto& [id, failure] : failures) {
            logger_.warning("Removing unused credential failed reference=" + id.uuidString() + "; " +
                            diagnosticText(failure));
        }
    }
    co_return failures;
}

QCoro::Task<> QuillmereModel::removeLeftoverCredentials() {
    // Without the queue nobody can tell which secrets its instances hold.
    if (!connections_ || !coordinator_) {
        co_return;
    }
    QPointer self(this);
    const auto credentials = credentials_;
    const std::filesystem::path connectionsFile = connections_->url();
    std::set<UUID> stored;
    try {
        stored = co_await onPool([&] {
            // Without its connections file (removed, or not yet restored from a backup) the folder cannot
            // tell which of its secrets are in use: all of them stay.
            std::error_code error;
            if (!std::filesystem::exists(connectionsFile, error)) {
                return std::set<UUID>{};
            }
            return credentials->storedIDs();
        });
    } catch (const std::exception&) {
        // The store has logged it; the next start tries again.
        co_return;
    }
    if (!self) {
        co_return;
    }
    for (const UUID& pending : pendingCredentials_) {
        stored.erase(pending);
    }
    // Listed as this folder's, an item may still have been stored anew by another folder since (a copy of
    // this one): each removal checks again whose it is.
    if (!stored.empty()) {
        co_await removeUnusedCredentials(std::move(stored), std::nullopt, CredentialRemoval::ownOnly);
    }
}

} // namespace quillmere
