/*
 * Plays the server side of an SFTP session over a socket pair, on a background thread. That thread
 * cuts the received stream into packets, answers the handshake itself, records each later request
 * and passes it to the current handler; the default handler looks paths and handles up in maps the
 * test has filled. Replies are built as whole packets and go out through one write routine. Two
 * locks divide the shared state: one guards the maps, settings and request log, the other the
 * outgoing stream, and the first is released before anything is sent.
 */
#include "SFTPTestPeer.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

namespace quillmere::testing {

namespace {

using sftp::PacketType;

// Fixed times make replies repeatable. The mode holds the regular-file type bits as well as
// rw-r--r--.
sftp::Attributes fileAttributes(std::size_t size) {
    sftp::Attributes attributes;
    attributes.size = size;
    attributes.permissions = 0100644;
    attributes.accessTime = 1700000000;
    attributes.modificationTime = 1700000000;
    return attributes;
}

} // namespace

// The flags word goes first because it tells the reader which fields follow; the second round of
// tests must therefore match the first, in the same order. The modification time decides whether
// times are written: an access time alone is dropped, and a missing access time is filled with the
// modification time.
void writeAttributes(sftp::PacketWriter& writer, const sftp::Attributes& attributes) {
    std::uint32_t flags = 0;
    if (attributes.size) {
        flags |= sftp::attributeSize;
    }
    if (attributes.permissions) {
        flags |= sftp::attributePermissions;
    }
    if (attributes.modificationTime) {
        flags |= sftp::attributeAccessModificationTime;
    }
    writer.uint32(flags);
    if (attributes.size) {
        writer.uint64(*attributes.size);
    }
    if (attributes.permissions) {
        writer.uint32(*attributes.permissions);
    }
    if (attributes.modificationTime) {
        writer.uint32(attributes.accessTime.value_or(*attributes.modificationTime));
        writer.uint32(*attributes.modificationTime);
    }
}

SFTPTestPeer::SFTPTestPeer() {
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of programs the test process may exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    peerSocket_.reset(pair[0]);
    clientSocket_.reset(pair[1]);
    handler_ = [this](const PeerRequest& request) {
        answerFromFiles(request);
    };
    // Started last, since the thread uses the peer socket and the handler at once and no lock
    // guards their setup above.
    thread_ = std::thread([this] { serve(); });
}

// The shutdown wakes a thread blocked in recv so that it can be joined. A handler still stalled at
// this point holds up the join, so a test must release it first.
SFTPTestPeer::~SFTPTestPeer() {
    ::shutdown(peerSocket_.get(), SHUT_RDWR);
    thread_.join();
}

FileDescriptor SFTPTestPeer::takeClientSocket() {
    return std::move(clientSocket_);
}

// Takes effect with the next request dispatched; one already being handled keeps its copy of the
// old handler. The handler runs on the peer's thread and must not be empty, as calling an empty
// std::function throws there. It can pass requests it doesn't care about to answerFromFiles.
void SFTPTestPeer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void SFTPTestPeer::setVersion(std::uint32_t version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

// Call before the client sends its init packet, because the announcement is made only in the
// version reply.
void SFTPTestPeer::stateReadLimit(std::uint64_t readLength) {
    std::lock_guard lock(mutex_);
    readLimit_ = readLength;
}

void SFTPTestPeer::addFile(const std::string& path, Bytes contents) {
    // Read before the move: argument evaluation order is unspecified, so asking for the size
    // inside the call could see an emptied buffer.
    const auto size = contents.size();
    addFile(path, std::move(contents), fileAttributes(size));
}

// The attributes are stored as given, so a test can state a size that differs from the contents.
// Adding the same path again replaces the entry.
void SFTPTestPeer::addFile(const std::string& path, Bytes contents, sftp::Attributes attributes) {
    std::lock_guard lock(mutex_);
    files_[path] = {std::move(contents), attributes};
}

// Each inner vector becomes one READDIR reply, and end of file follows the last. Without
// permissions given, the mode becomes a directory with rwxr-xr-x.
void SFTPTestPeer::addDirectory(const std::string& path, std::vector<std::vector<PeerName>> batches,
                                sftp::Attributes attributes) {
    std::lock_guard lock(mutex_);
    if (!attributes.permissions) {
        attributes.permissions = 040755;
    }
    directories_[path] = {std::move(batches), attributes};
}

// Checked before the files and folders, so the status wins even for a path that exists. LSTAT is
// not covered.
void SFTPTestPeer::failPath(const std::string& path, sftp::StatusCode code) {
    std::lock_guard lock(mutex_);
    failures_[path] = code;
}

// The lock is held for the whole loop so that packets sent by the handler and by the test at the
// same time don't interleave. send may take only part: with 100 bytes and a first count of 60, the
// next call starts at byte 60. MSG_NOSIGNAL turns a closed client into an error return instead of
// a SIGPIPE that would end the test process.
void SFTPTestPeer::write(const Bytes& bytes) {
    std::lock_guard lock(writeMutex_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto count = ::send(peerSocket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            return; // the client went away; tests that care look at the client's side
        }
        sent += std::size_t(count);
    }
}

void SFTPTestPeer::sendStatus(std::uint32_t id, std::uint32_t code) {
    Bytes bytes;
    sftp::PacketWriter writer(bytes);
    writer.begin(PacketType::status);
    writer.uint32(id);
    writer.uint32(code);
    writer.string(std::string_view("message"));
    writer.string(std::string_view(""));
    writer.finish();
    write(bytes);
}

void SFTPTestPeer::sendHandle(std::uint32_t id, std::string_view handle) {
    Bytes bytes;
    sftp::PacketWriter writer(bytes);
    writer.begin(PacketType::handle);
    writer.uint32(id);
    writer.string(handle);
    writer.finish();
    write(bytes);
}

void SFTPTestPeer::sendData(std::uint32_t id, std::span<const std::uint8_t> data) {
    Bytes bytes;
    sftp::PacketWriter writer(bytes);
    writer.begin(PacketType::data);
    writer.uint32(id);
    writer.string(data);
    writer.finish();
    write(bytes);
}

// Each entry carries the name, a listing line and the attributes. The listing line is fixed text
// apart from the name, so it doesn't reflect the attributes.
void SFTPTestPeer::sendName(std::uint32_t id, const std::vector<PeerName>& names) {
    Bytes bytes;
    sftp::PacketWriter writer(bytes);
    writer.begin(PacketType::name);
    writer.uint32(id);
    writer.uint32(std::uint32_t(names.size()));
    for (const auto& name : names) {
        writer.string(name.filename);
        writer.string("-rw-r--r-- 1 user group 0 Jan 1 00:00 " + name.filename);
        writeAttributes(writer, name.attributes);
    }
    writer.finish();
    write(bytes);
}

void SFTPTestPeer::sendAttributes(std::uint32_t id, const sftp::Attributes& attributes) {
    Bytes bytes;
    sftp::PacketWriter writer(bytes);
    writer.begin(PacketType::attrs);
    writer.uint32(id);
    writeAttributes(writer, attributes);
    writer.finish();
    write(bytes);
}

// No length or type is added, so the bytes may be a broken packet or just part of one.
void SFTPTestPeer::sendRaw(const Bytes& bytes) {
    write(bytes);
}

// The receiving thread then sees the end of the stream and finishes, so no further request is
// recorded once it has.
void SFTPTestPeer::disconnect() {
    ::shutdown(peerSocket_.get(), SHUT_RDWR);
}

// Returns a copy, so the caller can inspect it while more requests arrive.
std::vector<PeerRequest> SFTPTestPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t SFTPTestPeer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Counts from the start of the session, not from this call, and leaves out the init packet.
// Returns false if the limit passes first; requests already there satisfy it at once.
bool SFTPTestPeer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return requestArrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Every branch copies what it needs, unlocks, then sends. A send can block while the client isn't
// reading, and holding the lock meanwhile would stall test threads that add files or read the
// request log.
void SFTPTestPeer::answerFromFiles(const PeerRequest& request) {
    std::unique_lock lock(mutex_);
    // The lookup uses the path as sent, before REALPATH resolves it: a failure set for
    // "/home/user" doesn't affect a request for ".".
    const bool namesPath = request.type == PacketType::realpath || request.type == PacketType::stat ||
                           request.type == PacketType::open || request.type == PacketType::opendir;
    if (namesPath) {
        auto failure = failures_.find(request.path);
        if (failure != failures_.end()) {
            const auto code = static_cast<std::uint32_t>(failure->second);
            lock.unlock();
            sendStatus(request.id, code);
            return;
        }
    }
    const auto noSuchFile = static_cast<std::uint32_t>(sftp::StatusCode::noSuchFile);
    switch (request.type) {
    case PacketType::realpath: {
        std::string resolved = request.path == "." || request.path.empty() ? "/home/user" : request.path;
        lock.unlock();
        sendName(request.id, {PeerName{resolved, {}}});
        return;
    }
    case PacketType::stat: {
        std::optional<sftp::Attributes> attributes;
        if (auto file = files_.find(request.path); file != files_.end()) {
            attributes = file->second.second;
        } else if (auto folder = directories_.find(request.path); folder != directories_.end()) {
            attributes = folder->second.second;
        }
        lock.unlock();
        if (attributes) {
            sendAttributes(request.id, *attributes);
        } else {
            sendStatus(request.id, noSuchFile);
        }
        return;
    }
    case PacketType::open:
    case PacketType::opendir: {
        const bool exists = request.type == PacketType::open ? files_.contains(request.path)
                                                             : directories_.contains(request.path);
        if (!exists) {
            lock.unlock();
            sendStatus(request.id, noSuchFile);
            return;
        }
        // The counter only grows, so a closed handle's name is not given out again: the first is
        // "handle-1", the next "handle-2". The handle stores the path, not the contents, so
        // replacing a file changes what later reads through an open handle return.
        const std::string handle = "handle-" + std::to_string(nextHandle_++);
        handles_[handle] = OpenHandle{request.path, 0};
        lock.unlock();
        sendHandle(request.id, handle);
        return;
    }
    case PacketType::readdir: {
        auto handle = handles_.find(stringOf(request.handle));
        if (handle == handles_.end()) {
            lock.unlock();
            sendStatus(request.id, static_cast<std::uint32_t>(sftp::StatusCode::failure));
            return;
        }
        const auto& batches = directories_[handle->second.path].first;
        if (handle->second.nextBatch >= batches.size()) {
            lock.unlock();
            sendStatus(request.id, static_cast<std::uint32_t>(sftp::StatusCode::eof));
            return;
        }
        // Copied, and the position advanced, under the lock: addDirectory may replace the batches
        // once it is released.
        const auto batch = batches[handle->second.nextBatch++];
        lock.unlock();
        sendName(request.id, batch);
        return;
    }
    case PacketType::read: {
        auto handle = handles_.find(stringOf(request.handle));
        if (handle == handles_.end()) {
            lock.unlock();
            sendStatus(request.id, static_cast<std::uint32_t>(sftp::StatusCode::failure));
            return;
        }
        const Bytes& contents = files_[handle->second.path].first;
        if (request.offset >= contents.size()) {
            lock.unlock();
            sendStatus(request.id, static_cast<std::uint32_t>(sftp::StatusCode::eof));
            return;
        }
        // A read past the end is cut short: offset 8 and length 4 in a 10-byte file give end 10,
        // so two bytes are sent. The check above ensures that the offset lies inside the file.
        const auto end = std::min<std::uint64_t>(contents.size(), request.offset + request.length);
        const Bytes slice(contents.begin() + std::ptrdiff_t(request.offset),
                          contents.begin() + std::ptrdiff_t(end));
        lock.unlock();
        sendData(request.id, slice);
        return;
    }
    case PacketType::close: {
        // Erasing reports whether the handle was open, so closing it twice gives success (0) and
        // then failure.
        const bool known = handles_.erase(stringOf(request.handle)) > 0;
        lock.unlock();
        sendStatus(request.id, known ? 0 : static_cast<std::uint32_t>(sftp::StatusCode::failure));
        return;
    }
    case PacketType::extended:
        // Answered only when a limit was set; otherwise the extension counts as unsupported. A
        // limit of 32768 gives a packet length of 33792, leaving 1024 bytes for what surrounds the
        // data.
        if (readLimit_ && request.path == sftp::limitsExtension) {
            Bytes bytes;
            sftp::PacketWriter writer(bytes);
            writer.begin(PacketType::extendedReply);
            writer.uint32(request.id);
            writer.uint64(*readLimit_ + 1024); // packet
            writer.uint64(*readLimit_);        // read
            writer.uint64(*readLimit_);        // write
            writer.uint64(0);                  // open handles: no limit
            writer.finish();
            lock.unlock();
            write(bytes);
            return;
        }
        lock.unlock();
        sendStatus(request.id, static_cast<std::uint32_t>(sftp::StatusCode::operationUnsupported));
        return;
    default:
        lock.unlock();
        sendStatus(request.id, static_cast<std::uint32_t>(sftp::StatusCode::operationUnsupported));
        return;
    }
}

// Takes one packet without its length prefix. Init carries no request id and is neither recorded
// nor shown to the handler. Fields missing from a short request become zero or empty, so it still
// reaches the log.
void SFTPTestPeer::dispatch(std::span<const std::uint8_t> packet) {
    sftp::PacketReader reader(packet);
    const auto type = static_cast<PacketType>(*reader.byte());
    if (type == PacketType::init) {
        std::uint32_t version = 0;
        bool limits = false;
        {
            std::lock_guard lock(mutex_);
            version = version_;
            limits = readLimit_.has_value();
        }
        Bytes bytes;
        sftp::PacketWriter writer(bytes);
        writer.begin(PacketType::version);
        writer.uint32(version);
        if (limits) {
            writer.string(sftp::limitsExtension);
            writer.string(std::string_view("1"));
        }
        writer.finish();
        write(bytes);
        return;
    }
    PeerRequest request;
    request.type = type;
    request.id = reader.uint32().value_or(0);
    switch (type) {
    case PacketType::realpath:
    case PacketType::opendir:
    case PacketType::stat:
    case PacketType::lstat:
    case PacketType::open:
    case PacketType::extended:
        // Only the first string is read; whatever follows it, such as the flags of OPEN, is
        // ignored.
        request.path = std::string(reader.text().value_or(""));
        break;
    case PacketType::readdir:
    case PacketType::close:
    case PacketType::read: {
        const auto handle = reader.string().value_or(std::span<const std::uint8_t>());
        request.handle.assign(handle.begin(), handle.end());
        if (type == PacketType::read) {
            request.offset = reader.uint64().value_or(0);
            request.length = reader.uint32().value_or(0);
        }
        break;
    }
    default:
        break;
    }
    // The handler is copied and called without the lock, because answerFromFiles and setHandler
    // lock the same non-recursive mutex. The request is logged and announced first, so a waiting
    // test sees it even if the handler never replies.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    requestArrived_.notify_all();
    handler(request);
}

// Ends when the stream closes or recv fails with anything but an interruption.
void SFTPTestPeer::serve() {
    Bytes buffer;
    std::uint8_t chunk[65536];
    for (;;) {
        const auto count = ::recv(peerSocket_.get(), chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        buffer.insert(buffer.end(), chunk, chunk + count);
        std::size_t offset = 0;
        // One recv may hold several packets or part of one. A packet takes 4 bytes of length plus
        // its body: with length 5 it needs 9 bytes, and if only 7 are there the loop stops and
        // waits for more.
        for (;;) {
            const auto length = sftp::peekPacketLength(std::span(buffer).subspan(offset));
            if (!length || buffer.size() - offset < 4 + *length) {
                break;
            }
            dispatch(std::span<const std::uint8_t>(buffer).subspan(offset + 4, *length));
            offset += 4 + *length;
        }
        // Drops the handled packets and keeps the unfinished tail for the next round. Doing this
        // after the loop keeps the spans passed to dispatch valid while it runs.
        buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(offset));
    }
}

} // namespace quillmere::testing
