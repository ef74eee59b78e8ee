/*
 * Builds the description of this computer from small system files, the environment and, if need
 * be, the keyring. The identifier is a hash of the machine id and the bundle ID; without a usable
 * machine id, a random one is made the same way and kept in a KeychainBlob for later launches. The
 * other fields try their sources in a fixed order and end in a fallback, so a missing file costs
 * detail but not the description. File paths go through the root folder and variables through
 * environmentValue, which lets both be replaced.
 */
#include "QuillmereBackend/DeviceIdentity.h"

#include "QuillmereBackend/BackendToken.h"
#include "QuillmereBackend/KeychainBlob.h"
#include "QuillmereBackend/KeychainFailure.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereCore/Unicode.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sys/utsname.h>

namespace quillmere {

namespace {

// System files read here are a line or two; anything longer is cut, never loaded whole.
constexpr std::size_t largestFileRead = 4096;

// None means the file could not be opened; an empty file gives an empty text. A file shorter than
// the buffer puts the stream in a failed state, which is expected here: gcount still tells how
// many bytes arrived.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::string text(largestFileRead, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    return text;
}

// The file's first line without trailing white space, up to any NUL byte (device-tree texts end with one).
std::string firstLine(std::string text) {
    // The explicit length 2 keeps the NUL in the search set, as a plain literal would end before
    // it. With neither character present the search gives npos and the whole text stays.
    text = text.substr(0, text.find_first_of(std::string_view("\n\0", 2)));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

// Joining an absolute path with "/" would discard the root, so its leading slash goes first: root
// "/tmp/x" and "/etc/machine-id" give "/tmp/x/etc/machine-id".
std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute) {
    return root / std::filesystem::path(absolute).relative_path();
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The value of one "KEY=value" line of os-release, unquoted.
std::optional<std::string> osReleaseValue(const std::string& text, std::string_view key) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string_view line =
            std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // The "=" must follow the key at once, or "ID" would also match a line such as
        // "ID_LIKE=debian".
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
            continue;
        }
        std::string value(line.substr(key.size() + 1));
        // At least two characters are required, so that a lone quote is not taken for both the
        // opening and the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string unescaped;
        for (std::size_t index = 0; index < value.size(); ++index) {
            // A backslash is dropped and the character after it kept as it is; one at the very end
            // has nothing to escape and stays.
            if (value[index] == '\\' && index + 1 < value.size()) {
                ++index;
            }
            unescaped.push_back(value[index]);
        }
        return unescaped;
    }
    return std::nullopt;
}

std::string kernelRelease() {
    utsname names{};
    if (::uname(&names) != 0) {
        return "";
    }
    return names.release;
}

std::optional<std::string> processEnvironment(std::string_view name) {
    // The copy supplies the terminating NUL that getenv needs and a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace

DeviceIdentity::DeviceIdentity(std::shared_ptr<KeychainBackend> keychain, DeviceIdentitySources sources,
                               AppLogger logger, AppLogger keychainLogger)
    : keychain_(std::move(keychain)), sources_(std::move(sources)), logger_(std::move(logger)),
      keychainLogger_(std::move(keychainLogger)) {}

DeviceDescription DeviceIdentity::current(std::string_view bundleID, std::stop_token stop) const {
    DeviceDescription description;
    if (const auto uuid = platformUUID()) {
        description.id = deviceHash(*uuid, bundleID);
    } else {
        logger_.warning("No hardware UUID from IOKit; using a stored random device identifier");
        description.id = storedIdentifier(bundleID, std::move(stop));
    }
    description.osVersion = osVersion();
    description.model = hardwareModel();
    description.locale = locale();
    return description;
}

std::string DeviceIdentity::storedIdentifier(std::string_view bundleID, std::stop_token stop) const {
    const KeychainBlob blob(std::string(bundleID) + ".device", std::string(storedAccount),
                            std::string(storedLabel), keychain_, keychainLogger_);
    std::optional<Bytes> stored;
    try {
        stored = blob.read(stop);
    } catch (const KeychainFailure&) {
        // Counts as nothing stored: a new identifier replaces it.
    }
    // Text of any other length cannot be an identifier made by deviceHash, so it is treated like a
    // missing one and overwritten.
    if (stored) {
        std::string text = stringOf(*stored);
        if (text.size() == 43 && unicode::isValidUTF8(text)) {
            return text;
        }
    }
    // Hashing the random UUID gives it the same 43-character form as a machine's identifier, which
    // is what the length check above accepts at the next launch.
    std::string identifier = deviceHash(UUID::random().uuidString(), bundleID);
    try {
        blob.write(bytesOf(identifier), std::move(stop));
    } catch (const KeychainFailure& failure) {
        logger_.error("Could not store the device identifier; this launch's identifier will not be reused",
                      failure);
    }
    return identifier;
}

std::optional<std::string> DeviceIdentity::platformUUID() const {
    const auto text = readSmallFile(under(sources_.root, "/etc/machine-id"));
    if (!text) {
        return std::nullopt;
    }
    std::string digits = firstLine(*text);
    if (digits.size() != 32 || !std::all_of(digits.begin(), digits.end(), isHex)) {
        return std::nullopt;
    }
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    // Groups of 8, 4, 4, 4 and 12 digits; the last substr takes all that remains from position 20.
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

std::string DeviceIdentity::hardwareModel() const {
    for (const std::string_view file : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model"}) {
        const auto text = readSmallFile(under(sources_.root, file));
        if (!text) {
            continue;
        }
        // Firmware texts are not always UTF-8; what is not becomes U+FFFD.
        std::string model = unicode::nfc(firstLine(*text));
        // A file that exists but is blank does not end the search; the next one is tried.
        if (!model.empty()) {
            return model;
        }
    }
    return std::string(defaultModel);
}

std::string DeviceIdentity::osVersion() const {
    for (const std::string_view file : {"/etc/os-release", "/usr/lib/os-release"}) {
        const auto text = readSmallFile(under(sources_.root, file));
        if (!text) {
            continue;
        }
        const auto id = osReleaseValue(*text, "ID");
        const auto version = osReleaseValue(*text, "VERSION_ID");
        if (id && version && !id->empty() && !version->empty()) {
            return *id + " " + *version;
        }
        // The first readable file decides. If it lacks ID or VERSION_ID, the kernel release is
        // used and the second file is not consulted.
        break;
    }
    return kernelRelease();
}

std::string DeviceIdentity::locale() const {
    for (const std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = environmentValue(name);
        // A variable set to nothing counts as unset, so the next name gets its turn.
        if (!value || value->empty()) {
            continue;
        }
        std::string identifier = *value;
        const auto dot = identifier.find('.');
        if (dot != std::string::npos) {
            // Only the codeset goes, a modifier stays: in "de_DE.UTF-8@euro" the dot is at 5 and
            // the "@" at 11, so 6 characters are erased, giving "de_DE@euro". Without an "@" the
            // count is huge and erase stops at the end of the text.
            identifier.erase(dot, identifier.find('@', dot) - dot);
        }
        return identifier;
    }
    return "C";
}

std::string DeviceIdentity::deviceHash(std::string_view uuid, std::string_view bundleID) {
    // Upper case first, so that the same UUID written in either case gives the same hash. Changing
    // this form or the separator would change the identifier of every machine.
    std::string upper(uuid);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return BackendToken::sha256Base64URL(std::string(bundleID) + ":" + upper);
}

std::optional<std::string> DeviceIdentity::environmentValue(std::string_view name) const {
    // A replaced environment answers alone: what it does not know is not looked up in the process.
    return sources_.environment ? sources_.environment(name) : processEnvironment(name);
}

} // namespace quillmere
