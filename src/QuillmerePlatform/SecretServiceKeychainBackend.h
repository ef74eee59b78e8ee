#pragma once

#include "QuillmereCredentials/KeychainBackend.h"

namespace quillmere {

// Keychain items kept by the session's Secret Service (the desktop keyring) over D-Bus. An item's identifying
// attributes become Secret Service attributes of one schema, so items differing in any of them stay apart;
// the data folder that stored an item is its attribute "data-folder". When no Secret Service answers on the
// session bus every operation fails with notAvailable; secrets are never written anywhere else instead.
// Stateless and safe to use from several threads at once.
class SecretServiceKeychainBackend final : public KeychainBackend {
public:
    KeychainCopyResult copyMatching(const KeychainQuery& query, std::stop_token stop = {}) override;
    KeychainStatus update(const KeychainQuery& query, const KeychainItemValue& value,
                          std::stop_token stop = {}) override;
    KeychainStatus add(const KeychainQuery& query, const KeychainItemValue& value,
                       std::stop_token stop = {}) override;
    KeychainStatus remove(const KeychainQuery& query, std::stop_token stop = {}) override;
    KeychainAccountsResult accounts(const KeychainQuery& query, const std::string& storedBy,
                                    std::stop_token stop = {}) override;
    KeychainStatus removeStoredBy(const KeychainQuery& query, const std::string& storedBy,
                                  std::stop_token stop = {}) override;
};

} // namespace quillmere
