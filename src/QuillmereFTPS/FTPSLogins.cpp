/*
 * Keeps, under one mutex, a map from a server-and-credentials key to the connection shares of the
 * sessions open with it. A Presence enters its session's share on construction and removes it on
 * destruction, so the map follows session lifetimes. When a login is refused, othersLoggedIn asks
 * those shares whether another connection is still logged in.
 */
#include "QuillmereFTPS/FTPSLogins.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereFTPS/FTPSConfiguration.h"
#include "QuillmereFTPS/FTPSCurl.h"
#include "QuillmereFTPS/FTPSServerCapabilities.h"

#include <algorithm>
#include <utility>

namespace quillmere {

FTPSLogins::Presence::Presence(std::shared_ptr<FTPSLogins> logins, std::string key,
                               std::shared_ptr<FTPSConnectionShare> share)
    : logins_(std::move(logins)), key_(std::move(key)), share_(std::move(share)) {
    logins_->enter(key_, share_);
}

FTPSLogins::Presence::~Presence() {
    logins_->leave(key_, share_);
}

std::string FTPSLogins::key(const FTPSConfiguration& configuration) {
    // The NUL keeps the two fields apart: user "ab" with password "c" and user "a" with password
    // "bc" give different digests.
    const std::string credentials = configuration.profile.username + '\0' + configuration.password;
    return FTPSServerCapabilities::endpointKey(configuration.profile) + '|' + hexString(sha256(credentials));
}

bool FTPSLogins::othersLoggedIn(const std::string& key, const FTPSCurlRequest* refused) const {
    std::vector<std::shared_ptr<FTPSConnectionShare>> shares;
    {
        const std::lock_guard lock(mutex_);
        const auto found = shares_.find(key);
        if (found == shares_.end()) {
            return false;
        }
        // The copied pointers keep the shares alive once the mutex is released, so a session
        // closing meanwhile cannot free one being asked.
        shares = found->second;
    }
    // Each share looks at its connections under its own lock, none of them blocking.
    return std::any_of(shares.begin(), shares.end(), [&](const auto& share) {
        return ftps_share_logged_in_count(share->handle(), refused) > 0;
    });
}

void FTPSLogins::enter(const std::string& key, const std::shared_ptr<FTPSConnectionShare>& share) {
    if (!share) {
        // A session without a share connects for every request and holds no connection between them.
        return;
    }
    const std::lock_guard lock(mutex_);
    shares_[key].push_back(share);
}

void FTPSLogins::leave(const std::string& key, const std::shared_ptr<FTPSConnectionShare>& share) {
    const std::lock_guard lock(mutex_);
    const auto found = shares_.find(key);
    if (found == shares_.end()) {
        return;
    }
    auto& listed = found->second;
    // Removes a single entry, so a share entered twice stays listed until its second leave. A null
    // share was not entered and is not found here.
    if (const auto position = std::find(listed.begin(), listed.end(), share); position != listed.end()) {
        listed.erase(position);
    }
    if (listed.empty()) {
        shares_.erase(found);
    }
}

} // namespace quillmere
