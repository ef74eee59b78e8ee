/*
 * Counts the places held at each server account. take() raises the account's count and returns a
 * Place that shares ownership of the counter; leaving, overwriting or destroying that Place leads
 * to release(), which lowers the count and drops the entry at zero. One mutex guards the list.
 */
#include "QuillmereTransfers/Download/SessionPlaces.h"

#include <algorithm>
#include <utility>

namespace quillmere {

SessionPlaces::Place::Place(std::shared_ptr<SessionPlaces> places, ConnectionProfile account)
    : places_(std::move(places)), account_(std::move(account)) {}

// The source is left without a counter, so its destructor gives nothing back and the place is
// counted once.
SessionPlaces::Place::Place(Place&& other) noexcept
    : places_(std::exchange(other.places_, nullptr)), account_(std::move(other.account_)) {}

SessionPlaces::Place& SessionPlaces::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        leave();
        places_ = std::exchange(other.places_, nullptr);
        account_ = std::move(other.account_);
    }
    return *this;
}

void SessionPlaces::Place::leave() noexcept {
    // places_ is cleared first, so a second call finds nothing to release. The local pointer keeps
    // the counter alive through release(), even when this was its last owner.
    if (const std::shared_ptr<SessionPlaces> places = std::exchange(places_, nullptr)) {
        places->release(account_);
    }
}

SessionPlaces::Place SessionPlaces::take(const ConnectionProfile& profile) {
    {
        std::lock_guard lock(mutex_);
        const auto account = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& each) {
            return each.profile.hasSameServer(profile);
        });
        if (account == accounts_.end()) {
            accounts_.push_back(Account{profile, 1});
        } else {
            ++account->held;
        }
    }
    // shared_from_this() needs an object already owned by a shared_ptr, which make() ensures.
    return Place(shared_from_this(), profile);
}

std::size_t SessionPlaces::held(const ConnectionProfile& profile) const {
    std::lock_guard lock(mutex_);
    const auto account = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& each) {
        return each.profile.hasSameServer(profile);
    });
    return account == accounts_.end() ? 0 : account->held;
}

void SessionPlaces::release(const ConnectionProfile& account) noexcept {
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(accounts_.begin(), accounts_.end(),
                                    [&](const Account& each) { return each.profile.hasSameServer(account); });
    if (entry != accounts_.end() && --entry->held == 0) {
        accounts_.erase(entry);
    }
}

} // namespace quillmere
