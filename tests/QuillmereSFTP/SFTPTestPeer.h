#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/FileDescriptor.h"
#include "QuillmereSFTP/SFTPPacket.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

// One request as the peer saw it.
struct PeerRequest {
    sftp::PacketType type{};
    std::uint32_t id = 0;
    std::string path; // REALPATH, OPENDIR, STAT, OPEN; the extension's name of EXTENDED
    Bytes handle;     // READDIR, READ, CLOSE
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// One entry of a NAME reply.
struct PeerName {
    std::string filename;
    sftp::Attributes attributes;
};

// An SFTP server in the test's own process, on one end of a socket pair: it answers the version handshake
// and then every request through a handler the test may replace. The default handler serves a small file
// system (files, folders in batches, paths that answer with a status). Reply helpers may be called from the
// handler or from the test at any time, in any order, so tests can stall, reorder, slow down or corrupt
// replies.
class SFTPTestPeer {
public:
    using Handler = std::function<void(const PeerRequest&)>;

    SFTPTestPeer();
    ~SFTPTestPeer();
    SFTPTestPeer(const SFTPTestPeer&) = delete;
    SFTPTestPeer& operator=(const SFTPTestPeer&) = delete;

    // The client's end, for the connection under test.
    FileDescriptor takeClientSocket();

    void setHandler(Handler handler);
    void answerFromFiles(const PeerRequest& request);
    // The version the handshake answers with.
    void setVersion(std::uint32_t version);
    // Announces the limits extension in the handshake, stating `readLength` as the longest read, and answers
    // it.
    void stateReadLimit(std::uint64_t readLength);

    void addFile(const std::string& path, Bytes contents);
    void addFile(const std::string& path, Bytes contents, sftp::Attributes attributes);
    void addDirectory(const std::string& path, std::vector<std::vector<PeerName>> batches,
                      sftp::Attributes attributes = {});
    // STAT, OPEN, OPENDIR and REALPATH of `path` answer with this status.
    void failPath(const std::string& path, sftp::StatusCode code);

    void sendStatus(std::uint32_t id, std::uint32_t code);
    void sendHandle(std::uint32_t id, std::string_view handle);
    void sendData(std::uint32_t id, std::span<const std::uint8_t> data);
    void sendName(std::uint32_t id, const std::vector<PeerName>& names);
    void sendAttributes(std::uint32_t id, const sftp::Attributes& attributes);
    void sendRaw(const Bytes& bytes);
    // Closes the peer's end: the client sees the server go away.
    void disconnect();

    std::vector<PeerRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    void serve();
    void dispatch(std::span<const std::uint8_t> packet);
    void write(const Bytes& bytes);

    struct OpenHandle {
        std::string path;
        std::size_t nextBatch = 0;
    };

    FileDescriptor peerSocket_;
    FileDescriptor clientSocket_;
    mutable std::mutex mutex_;
    mutable std::condition_variable requestArrived_;
    std::mutex writeMutex_;
    Handler handler_;
    std::uint32_t version_ = 3;
    std::optional<std::uint64_t> readLimit_;
    std::vector<PeerRequest> requests_;
    std::map<std::string, std::pair<Bytes, sftp::Attributes>> files_;
    std::map<std::string, std::pair<std::vector<std::vector<PeerName>>, sftp::Attributes>> directories_;
    std::map<std::string, sftp::StatusCode> failures_;
    std::map<std::string, OpenHandle> handles_;
    std::size_t nextHandle_ = 1;
    std::thread thread_;
};

// Encodes the attributes the way a server does: only the fields present, times as a pair.
void writeAttributes(sftp::PacketWriter& writer, const sftp::Attributes& attributes);

} // namespace quillmere::testing
