#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/Crypto.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "QuillmereTransfers/Disk/DownloadManifest.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolder.h"
#include "support/FolderNames.h"
#include "support/InMemoryCredentialStore.h"
#include "support/TestServers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Helpers of the tests that run the whole download engine against the loopback SFTP server.
namespace quillmere::testing {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;

// A saved profile of the loopback sshd with its host key approved, and a connector that reads the password
// from a store, as the application makes them.
struct SSHServerConnection {
    ConnectionProfile profile;
    RemoteConnector connect;

    SSHServerConnection() {
        const TestServers& servers = TestServers::get();
        profile = ConnectionProfile::make(
            UUID::random(), "loopback sshd", servers.host(), servers.port(TestServer::sshd), servers.user(),
            ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(), ".", 4);
        profile.trustedHostKey = servers.hostKey(SSHHostKeyType::ed25519).line;
        auto store = std::make_shared<InMemoryCredentialStore>();
        store->save(ConnectionCredential::password(servers.password()), profile.credentialID);
        connect = SFTPConnection::connector(store);
    }
};

// Lower-case hex SHA-256 of a file, read in pieces.
inline std::string sha256OfFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throwSystemError(errno, "open " + path.string());
    }
    SHA256Hasher hasher;
    std::string buffer(MiB, '\0');
    while (true) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "read " + path.string());
        }
        if (count == 0) {
            break;
        }
        hasher.update(buffer.data(), static_cast<std::size_t>(count));
    }
    const auto digest = hasher.finish();
    return hexString(digest.data(), digest.size());
}

// `size` pseudo-random bytes, the same for the same seed.
inline std::string randomContent(std::uint64_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string content(size, '\0');
    for (std::uint64_t offset = 0; offset < size; offset += 8) {
        const std::uint64_t word = generator();
        std::memcpy(content.data() + offset, &word, std::min<std::uint64_t>(8, size - offset));
    }
    return content;
}

// What a folder holds: every item by relative path, files by their SHA-256, folders as "folder".
inline std::map<std::string, std::string> inventoryOf(const std::filesystem::path& root) {
    std::map<std::string, std::string> items;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = std::filesystem::relative(item.path(), root).string();
        items[relative] = item.is_directory() ? "folder" : sha256OfFile(item.path());
    }
    return items;
}

// The job's staging folder in `destination`, when there is exactly one.
inline std::optional<std::filesystem::path> soleStagingFolder(const std::filesystem::path& destination) {
    std::optional<std::filesystem::path> found;
    for (const auto& item : std::filesystem::directory_iterator(destination)) {
        if (DownloadWorkArea::stagingJobID(item.path().filename().string())) {
            if (found) {
                return std::nullopt;
            }
            found = item.path();
        }
    }
    return found;
}

// The saved manifest of the only staging folder in `destination`, or nullopt while there is none.
inline std::optional<DownloadManifest> savedManifest(const std::filesystem::path& destination) {
    const auto staging = soleStagingFolder(destination);
    std::error_code missing;
    if (!staging || !std::filesystem::exists(*staging / DownloadWorkArea::manifestName, missing)) {
        return std::nullopt;
    }
    // The newest record: a single file's first save leaves it in the slot.
    return StagingFolder::decodedManifest(LocalFolder::open(staging->string()));
}

// Polls `condition` until it holds or `timeout` passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::microseconds poll = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace quillmere::testing
