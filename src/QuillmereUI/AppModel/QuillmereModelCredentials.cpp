#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <filesystem>

namespace quillmere {

namespace {

// Who holds which secret, read when a removal is about to be decided.
struct CredentialUse {
    // Held by a stored profile record or a connection instance other than those of the leaving profile. A
    // deleted record counts: its secret is the one its deletion kept.
    std::set<UUID> elsewhere;
    // Held by a connection that is not deleted: a profile or an instance of one. What the user asked to
    // remove stays only for these.
    std::set<UUID> live;
    // Held by the leaving profile's own instances (a secret from before an edit of its server).
    std::set<UUID> leavingInstances;
};

CredentialUse credentialUse(const ConnectionStore& store, const TransferCoordinator* coordinator,
                            const std::optional<UUID>& leaving) {
    CredentialUse use{store.referencedCredentialIDs(leaving), {}, {}};
    const ConnectionsViewState state = store.viewState();
    for (const ConnectionProfile& profile : state.profiles) {
        use.live.insert(profile.credentialID);
    }
    if (coordinator != nullptr) {
        for (const ConnectionInstance& instance : coordinator->queue().snapshot().instances) {
            if (instance.profile.id == leaving) {
                use.leavingInstances.insert(instance.profile.credentialID);
                continue;
            }
            use.elsewhere.insert(instance.profile.credentialID);
            if (!state.deletedProfileIDs.contains(instance.profile.id)) {
                use.live.insert(instance.profile.credentialID);
            }
        }
    }
    return use;
}

} // namespace

QCoro::Task<std::map<UUID, std::exception_ptr>>
QuillmereModel::removeUnusedCredentials(std::set<UUID> candidates, std::optional<UUID> leaving,
                                        CredentialRemoval removal, std::set<UUID> owed) {
    std::map<UUID, std::exception_ptr> failures;
    if (!connections_) {
        co_return failures;
    }
    QPointer self(this);
    const auto store = connections_;
    const auto coordinator = coordinator_;
    const auto credentials = credentials_;
    const AppLogger logger = logger_;
    // Who uses what is read right before the removals, in the same call: a secret stored meanwhile for a
    // profile that is being saved is not among the candidates (see pendingCredentials_).
    co_await onPool([&] {
        const CredentialUse use = credentialUse(*store, coordinator.get(), leaving);
        candidates.insert(use.leavingInstances.begin(), use.leavingInstances.end());
        for (const UUID& id : candidates) {
            if (owed.contains(id) ? use.live.contains(id) : use.elsewhere.contains(id)) {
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
        // The deleted profile's record still names what the user asked to remove: without a note of its
        // own, no later clean-up could tell that secret from one a deletion kept.
        if (!leaving) {
            return;
        }
        for (const auto& [id, failure] : failures) {
            try {
                credentials->noteRemovalOwed(id);
            } catch (const std::exception& error) {
                logger.error("Recording an owed credential removal failed reference=" + id.uuidString(),
                             error);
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
    CredentialItemRecord::Contents owned;
    try {
        owned = co_await onPool([&] {
            // Without its connections file (removed, or not yet restored from a backup) the folder cannot
            // tell which of its secrets are in use: all of them stay.
            std::error_code error;
            if (!std::filesystem::exists(connectionsFile, error)) {
                return CredentialItemRecord::Contents();
            }
            // The keyring's attribute names the folder's identity, which a copy of the folder shares; only
            // what the folder's own record names as stored here is its own.
            const std::set<UUID> listed = credentials->storedIDs();
            CredentialItemRecord::Contents mine = credentials->ownedIDs();
            std::erase_if(mine.stored, [&](const UUID& id) { return !listed.contains(id); });
            std::erase_if(mine.removalsOwed, [&](const UUID& id) { return !listed.contains(id); });
            return mine;
        });
    } catch (const std::exception&) {
        // The store has logged it; the next start tries again.
        co_return;
    }
    if (!self) {
        co_return;
    }
    for (const UUID& pending : pendingCredentials_) {
        owned.stored.erase(pending);
    }
    // Listed as this folder's, an item may still have been stored anew by another folder since (a copy of
    // this one): each removal checks again whose it is.
    if (!owned.stored.empty()) {
        co_await removeUnusedCredentials(std::move(owned.stored), std::nullopt, CredentialRemoval::ownOnly,
                                         std::move(owned.removalsOwed));
    }
}

} // namespace quillmere
