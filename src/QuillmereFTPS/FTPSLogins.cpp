#include "QuillmereFTPS/FTPSLogins.h"

#include "QuillmereCore/Crypto.h"
#include "QuillmereFTPS/FTPSConfiguration.h"
#include "QuillmereFTPS/FTPSServerCapabilities.h"

#include <utility>

namespace quillmere {

FTPSLogins::Presence::Presence(std::shared_ptr<FTPSLogins> logins, std::string key)
    : logins_(std::move(logins)), key_(std::move(key)) {
    logins_->enter(key_);
}

FTPSLogins::Presence::~Presence() {
    logins_->leave(key_);
}

std::string FTPSLogins::key(const FTPSConfiguration& configuration) {
    const std::string credentials = configuration.profile.username + '\0' + configuration.password;
    return FTPSServerCapabilities::endpointKey(configuration.profile) + '|' + hexString(sha256(credentials));
}

bool FTPSLogins::anyLoggedIn(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    return counts_.contains(key);
}

void FTPSLogins::enter(const std::string& key) {
    const std::lock_guard lock(mutex_);
    ++counts_[key];
}

void FTPSLogins::leave(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    if (found != counts_.end() && --found->second == 0) {
        counts_.erase(found);
    }
}

} // namespace quillmere
