#pragma once

#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereCredentials/KeychainBackend.h"
#include "QuillmereLogging/AppLogger.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmere {

// This computer as the service sees it.
struct DeviceDescription {
    // 43 characters of base64url: a hash that does not reveal the machine's own identifier.
    std::string id;
    std::string model;
    std::string osVersion;
    std::string locale;

    // The first 8 characters of `id`, for log lines and for showing the user.
    std::string shortID() const { return id.substr(0, 8); }

    friend bool operator==(const DeviceDescription&, const DeviceDescription&) = default;
};

// Where DeviceIdentity reads the machine's description.
struct DeviceIdentitySources {
    std::filesystem::path root = "/";
    // The process environment unless replaced.
    std::function<std::optional<std::string>(std::string_view name)> environment;
};

// Describes this computer once per launch. The machine's identity comes from files under a root folder
// ("/" outside tests); a machine without a usable machine id gets a random identifier kept in the keyring.
class DeviceIdentity {
public:
    static constexpr std::string_view storedAccount = "identifier";
    static constexpr std::string_view storedLabel = "Quillmere device identifier";
    static constexpr std::string_view defaultModel = "computer";

    DeviceIdentity(std::shared_ptr<KeychainBackend> keychain, DeviceIdentitySources sources = {},
                   AppLogger logger = backendLogger(), AppLogger keychainLogger = accountLogger());

    // Never fails; the keyring is asked only when the machine has no usable machine id. Blocks on the
    // keyring.
    DeviceDescription current(std::string_view bundleID, std::stop_token stop = {}) const;
    // The identifier kept in the keyring item "<bundleID>.device", made and stored when missing, unreadable
    // or not 43 bytes long; an identifier that could not be stored still serves this launch.
    std::string storedIdentifier(std::string_view bundleID, std::stop_token stop = {}) const;
    // "/etc/machine-id" as an upper-case hyphenated UUID; none unless it holds exactly 32 hexadecimal digits.
    std::optional<std::string> platformUUID() const;
    // The DMI product name, else the device-tree model, else "computer".
    std::string hardwareModel() const;
    // "<ID> <VERSION_ID>" of os-release ("debian 12"), else the kernel release.
    std::string osVersion() const;
    // The language of messages (LC_ALL, LC_MESSAGES, LANG) without its codeset, "C" when none is set.
    std::string locale() const;

    // base64url(SHA-256("<bundleID>:<UUID in upper case>")).
    static std::string deviceHash(std::string_view uuid, std::string_view bundleID);

private:
    std::optional<std::string> environmentValue(std::string_view name) const;

    std::shared_ptr<KeychainBackend> keychain_;
    DeviceIdentitySources sources_;
    AppLogger logger_;
    AppLogger keychainLogger_;
};

} // namespace quillmere
