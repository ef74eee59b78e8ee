#pragma once

#include "QuillmereCore/ConnectionProfile.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere {

// The places the engine's sessions hold at each server account (ConnectionProfile::hasSameServer): a server
// that limits how many sessions one user may hold counts every one of them, whichever connection instance
// made it. A place is held from the moment a session is asked for, since its login is what takes the place
// at the server, until the session comes back or is closed.
//
// Threads: any thread; shared by the places it hands out, so that a place may outlive whoever made it.
class SessionPlaces : public std::enable_shared_from_this<SessionPlaces> {
public:
    // One place, held until it is left or goes.
    class Place {
    public:
        Place() = default;
        ~Place() { leave(); }
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Gives the place up; once is all, later calls do nothing.
        void leave() noexcept;

    private:
        friend class SessionPlaces;
        Place(std::shared_ptr<SessionPlaces> places, ConnectionProfile account);

        std::shared_ptr<SessionPlaces> places_;
        ConnectionProfile account_;
    };

    static std::shared_ptr<SessionPlaces> make() {
        return std::shared_ptr<SessionPlaces>(new SessionPlaces());
    }

    Place take(const ConnectionProfile& profile);
    // How many places the account of `profile` holds now.
    std::size_t held(const ConnectionProfile& profile) const;

private:
    SessionPlaces() = default;
    void release(const ConnectionProfile& account) noexcept;

    struct Account {
        ConnectionProfile profile;
        std::size_t held = 0;
    };

    mutable std::mutex mutex_;
    std::vector<Account> accounts_; // few: one per server account the engine is signed in to
};

} // namespace quillmere
