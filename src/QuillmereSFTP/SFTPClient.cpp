/*
 * Runs many SFTP requests at once over one transport. Callers encode a request into outbox_ under
 * the mutex, register its promise in pending_ and get a future. A worker thread moves those bytes
 * to writeBuffer_, sends them, cuts the received stream into packets and fulfils the promise whose
 * identifier matches. The first packet from the server must be the version reply, so initialize()
 * has to come before other requests. When the loop ends, finish() fails whatever is still waiting.
 * The send and receive buffers belong to the worker and need no lock.
 */
#include "QuillmereSFTP/SFTPClient.h"

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/ConnectionChannel.h"
#include "QuillmereSFTP/DeadlineService.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPError.h"
#include "QuillmereSFTP/SFTPTransport.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace quillmere {

namespace {

// libssh grows the channel's receive window to the count a read asks for, so the buffer size is also the
// most the server may have in flight towards us: a download keeps up to 16 MiB of reads in flight, which a
// link with a round trip of 50 ms needs for about 300 MiB/s. Pages are touched only as data arrives.
constexpr std::size_t receiveBufferSize = 16 * 1024 * 1024;
static_assert(receiveBufferSize >= 2 * (sftp::lengthFieldSize + sftp::maximumPacketLength));

// Past this offset what is left of the last packet goes back to the front: moving at most one packet per
// 4 MiB received costs little, and the pages beyond are touched only while the reader falls behind.
constexpr std::size_t receiveCompactionOffset = 4 * 1024 * 1024;
// A packet that begins just below the compaction offset still fits behind it. Since
// processPackets() leaves less than one whole packet, there is room for the next receive.
static_assert(receiveCompactionOffset + sftp::lengthFieldSize + sftp::maximumPacketLength <=
              receiveBufferSize);

// The longest a receive may wait for replies while nothing is to be sent; requests submitted meanwhile wait
// as long at most.
constexpr std::chrono::milliseconds receiveWait{1};

// A NAME entry is at least two empty strings and an empty attribute set.
constexpr std::size_t minimumNameEntrySize = 12;

} // namespace

SFTPClient::SFTPClient(std::unique_ptr<SFTPTransport> transport, std::shared_ptr<ConnectionChannel> channel,
                       Options options)
    : transport_(std::move(transport)), channel_(std::move(channel)), options_(std::move(options)),
      deadlines_(options_.deadlines ? *options_.deadlines : DeadlineService::shared()),
      deadlineSignal_(std::make_shared<DeadlineSignal>()),
      receiveBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(receiveBufferSize)) {
    // Set before the thread starts. The deadline action shares this object instead of pointing at
    // the client.
    deadlineSignal_->channel = channel_;
    thread_ = std::thread([this] { run(); });
}

SFTPClient::~SFTPClient() {
    // Must precede the join: loop() checks for the cut at the top of each pass and would otherwise
    // keep serving an idle connection.
    channel_->cut();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

bool SFTPClient::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Needs mutex_ held. Example: with nextSequence_ 0x1'0000'0002 and id 0xFFFFFFFF, the 32-bit
// difference 2 - 0xFFFFFFFF wraps to 3, and three back from the next number is 0xFFFFFFFF, the
// request sent just before the identifiers wrapped.
std::uint64_t SFTPClient::sequenceFor(std::uint32_t id) const {
    // Identifiers are the low 32 bits of a sequence number; every outstanding request is less than 2^32
    // sequence numbers old, so the distance back from the next number recovers the full one.
    return nextSequence_ - std::uint32_t(std::uint32_t(nextSequence_) - id);
}

// Encoding and registration happen under one lock, so packets leave in the order of their sequence
// numbers and the worker cannot send a request before its promise is registered. On a closed
// client the future comes back already failed instead of the call throwing.
template <class Value, class WriteBody>
std::future<Value> SFTPClient::submit(sftp::PacketType type, Reply reply, WriteBody&& writeBody,
                                      std::shared_ptr<SFTPReadObserver> observer, std::uint64_t offset,
                                      std::uint32_t length) {
    std::promise<Value> promise;
    auto future = promise.get_future();
    Pending pending{reply, std::move(promise), std::move(observer), offset, length};
    {
        std::unique_lock lock(mutex_);
        if (!closed_) {
            const std::uint64_t sequence = nextSequence_;
            const std::size_t rollback = outbox_.size();
            try {
                sftp::PacketWriter writer(outbox_);
                writer.begin(type);
                writer.uint32(std::uint32_t(sequence));
                writeBody(writer);
                writer.finish();
            } catch (...) {
                // The packet is written straight into the shared outbox_. A half-written one would
                // shift the framing of everything behind it, so it is cut off; the sequence number
                // has not been used up yet.
                outbox_.resize(rollback);
                throw;
            }
            ++nextSequence_;
            // The timeout clock starts when a request becomes the oldest. Requests joining a queue
            // that is not empty leave it alone.
            if (pending_.empty()) {
                oldestSince_ = continuousTimeNow();
            }
            pending_.emplace(sequence, std::move(pending));
            lock.unlock();
            channel_->wake();
            return future;
        }
    }
    // Reached only when the client was closed, so pending has not been moved from. The observer is
    // called here on the caller's thread, after the lock is gone.
    fail(pending, std::make_exception_ptr(SFTPError::connectionClosed()));
    return future;
}

// INIT carries no identifier, so its promise lives in versionPromise_ rather than pending_, and
// the deadline, which looks at pending_, does not cover it. A second call while the first is
// unanswered fails like one on a closed client.
std::future<std::vector<std::string>> SFTPClient::initialize() {
    std::promise<std::vector<std::string>> promise;
    auto future = promise.get_future();
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && !versionPromise_) {
            sftp::PacketWriter writer(outbox_);
            writer.begin(sftp::PacketType::init);
            writer.uint32(sftp::protocolVersion);
            writer.finish();
            versionPromise_ = std::move(promise);
            started = true;
        }
    }
    if (!started) {
        promise.set_exception(std::make_exception_ptr(SFTPError::connectionClosed()));
        return future;
    }
    channel_->wake();
    return future;
}

std::future<std::vector<SFTPName>> SFTPClient::realpath(std::string_view path) {
    return submit<std::vector<SFTPName>>(sftp::PacketType::realpath, Reply::name,
                                         [&](sftp::PacketWriter& writer) { writer.string(path); });
}

std::future<Bytes> SFTPClient::openDirectory(std::string_view path) {
    return submit<Bytes>(sftp::PacketType::opendir, Reply::handle,
                         [&](sftp::PacketWriter& writer) { writer.string(path); });
}

// Asks for directoryNames rather than name, so that an end-of-file status becomes a batch marked
// as the end. For realpath() the same status is an error.
std::future<SFTPNameBatch> SFTPClient::readDirectory(const Bytes& handle) {
    return submit<SFTPNameBatch>(sftp::PacketType::readdir, Reply::directoryNames,
                                 [&](sftp::PacketWriter& writer) { writer.string(handle); });
}

std::future<sftp::Attributes> SFTPClient::stat(std::string_view path) {
    return submit<sftp::Attributes>(sftp::PacketType::stat, Reply::attributes,
                                    [&](sftp::PacketWriter& writer) { writer.string(path); });
}

std::future<Bytes> SFTPClient::open(std::string_view path, std::uint32_t flags) {
    return submit<Bytes>(sftp::PacketType::open, Reply::handle, [&](sftp::PacketWriter& writer) {
        writer.string(path);
        writer.uint32(flags);
        writer.uint32(0); // no attributes
    });
}

std::future<Bytes> SFTPClient::read(const Bytes& handle, std::uint64_t offset, std::uint32_t length,
                                    std::shared_ptr<SFTPReadObserver> observer) {
    // The server is asked for at most maximumReadLength, while the pending entry keeps the
    // caller's full length for the observer. The result can therefore be shorter than length, and
    // is empty at the end of the file.
    const std::uint32_t asked = std::min(length, sftp::maximumReadLength);
    return submit<Bytes>(
        sftp::PacketType::read, Reply::data,
        [&](sftp::PacketWriter& writer) {
            writer.string(handle);
            writer.uint64(offset);
            writer.uint32(asked);
        },
        std::move(observer), offset, length);
}

std::future<void> SFTPClient::close(const Bytes& handle, std::shared_ptr<SFTPReadObserver> observer) {
    return submit<void>(
        sftp::PacketType::close, Reply::status, [&](sftp::PacketWriter& writer) { writer.string(handle); },
        std::move(observer));
}

std::future<std::uint64_t> SFTPClient::readLimit() {
    return submit<std::uint64_t>(sftp::PacketType::extended, Reply::limits,
                                 [&](sftp::PacketWriter& writer) { writer.string(sftp::limitsExtension); });
}

// The observer, if there is one, sees the error first and decides which error the future gets. The
// visit is needed because each kind of reply has its own promise type.
void SFTPClient::fail(Pending& pending, const std::exception_ptr& error) noexcept {
    const auto delivered =
        pending.observer ? pending.observer->readFailed(error, pending.offset, pending.length) : error;
    std::visit(
        [&](auto& promise) {
            try {
                promise.set_exception(delivered);
            } catch (const std::future_error&) {
                // Answered already.
            }
        },
        pending.promise);
}

// An SFTPError that escapes loop() means the server broke the protocol: the connection is aborted
// and the waiting requests get that error. Any other exception counts as a stream failure, which
// finish() may log while the requests see a closed connection. An ordinary return leaves both
// pointers null.
void SFTPClient::run() {
    std::exception_ptr fault;
    std::exception_ptr streamError;
    try {
        loop();
    } catch (const SFTPError&) {
        fault = std::current_exception();
    } catch (...) {
        streamError = std::current_exception();
    }
    if (fault && options_.abortConnection) {
        // A server that breaks the protocol cannot be trusted with the stream's framing any more.
        options_.abortConnection();
    }
    finish(fault, streamError);
}

void SFTPClient::loop() {
    const int socket = channel_->socketDescriptor();
    for (;;) {
        if (channel_->isCut()) {
            return;
        }
        // Clearing the flag and deadlineArmed_ together lets armDeadline() set a new deadline. The
        // continue goes back to the cut test, since checkDeadline() may just have cut the channel.
        if (deadlineSignal_->fired.exchange(false)) {
            deadlineArmed_ = false;
            checkDeadline();
            continue;
        }
        const bool repliesAwaited = takeOutbox();
        sendPending();
        armDeadline();

        // With nothing to send and replies on their way, the transport may wait a moment for them rather
        // than return empty-handed; a request submitted meanwhile goes out that much later, while the
        // replies already asked for keep the link busy.
        const bool onlyReceiving = repliesAwaited && writeOffset_ >= writeBuffer_.size();
        auto received = transport_->receive(
            std::span(receiveBuffer_.get() + receiveEnd_, receiveBufferSize - receiveEnd_),
            onlyReceiving ? receiveWait : std::chrono::milliseconds(0));
        // Receiving goes on until a call brings nothing, and only then does the thread sleep. Data
        // the transport already holds would not make the socket readable again.
        if (received.count > 0) {
            receiveEnd_ += received.count;
            processPackets();
            continue;
        }
        if (received.ended) {
            return;
        }

        const bool outputPending = writeOffset_ < writeBuffer_.size();
        pollfd descriptors[2] = {{socket, transport_->pollEvents(outputPending), 0},
                                 {channel_->wakeDescriptor(), POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Callers fill outbox_ before they wake the channel, and the wake is consumed before the
        // next pass looks there. A request that arrives after this point leaves a new wake for the
        // next poll().
        if (descriptors[1].revents != 0) {
            channel_->consumeWake();
        }
    }
}

// Returns whether replies are still awaited, which loop() uses to decide if a receive may wait.
bool SFTPClient::takeOutbox() {
    std::lock_guard lock(mutex_);
    if (outbox_.empty()) {
        return !pending_.empty();
    }
    // writeBuffer_ is empty only when all of it has been sent, and then a swap avoids copying.
    // Otherwise the new bytes must go behind the unsent ones to keep packets whole and in order.
    if (writeBuffer_.empty()) {
        writeBuffer_.swap(outbox_);
        writeOffset_ = 0;
    } else {
        writeBuffer_.insert(writeBuffer_.end(), outbox_.begin(), outbox_.end());
        outbox_.clear();
    }
    return !pending_.empty();
}

void SFTPClient::sendPending() {
    if (writeOffset_ >= writeBuffer_.size()) {
        return;
    }
    // The transport may take less than it is offered. If it accepts 60 of 100 bytes, the next pass
    // continues at offset 60, and the buffer is emptied only once the offset reaches 100.
    writeOffset_ += transport_->send(std::span<const std::uint8_t>(writeBuffer_).subspan(writeOffset_));
    if (writeOffset_ == writeBuffer_.size()) {
        writeBuffer_.clear();
        writeOffset_ = 0;
    }
}

void SFTPClient::processPackets() {
    for (;;) {
        const auto available =
            std::span<const std::uint8_t>(receiveBuffer_.get() + receiveBegin_, receiveEnd_ - receiveBegin_);
        const auto length = sftp::peekPacketLength(available);
        if (!length) {
            break;
        }
        // Refused on sight: a length no request can produce is never waited for, let alone allocated.
        if (*length > sftp::maximumPacketLength) {
            throw SFTPError::oversizedPacket(*length);
        }
        // handlePacket() reads the type byte without checking that there is one, so an empty
        // packet has to be stopped here.
        if (*length == 0) {
            throw SFTPError::malformedPacket(0);
        }
        // With the length field of 4 bytes, a packet of length 20 needs 24 bytes. At 23 the loop
        // stops and the same start is looked at again after the next receive.
        if (available.size() < sftp::lengthFieldSize + *length) {
            break;
        }
        handlePacket(available.subspan(sftp::lengthFieldSize, *length));
        // Advanced only after the packet is handled, because the reader works on a view into this
        // buffer. complete() copies out what callers keep.
        receiveBegin_ += sftp::lengthFieldSize + *length;
    }
    if (receiveBegin_ == receiveEnd_) {
        receiveBegin_ = receiveEnd_ = 0;
    } else if (receiveBegin_ >= receiveCompactionOffset ||
               receiveBufferSize - receiveBegin_ < sftp::lengthFieldSize + sftp::maximumPacketLength) {
        // Only the start of one packet is left; move it to the front so the whole packet fits behind it,
        // and so that a fast stream keeps coming in to the same pages instead of walking all of them.
        std::memmove(receiveBuffer_.get(), receiveBuffer_.get() + receiveBegin_, receiveEnd_ - receiveBegin_);
        // Example: a begin of 5 MiB and an end 100 bytes further become 0 and 100.
        receiveEnd_ -= receiveBegin_;
        receiveBegin_ = 0;
    }
}

void SFTPClient::handlePacket(std::span<const std::uint8_t> packet) {
    sftp::PacketReader reader(packet);
    const std::uint8_t type = *reader.byte();
    // The version reply has no identifier, so it is dealt with before the code below reads one.
    if (!versionReceived_) {
        if (type != static_cast<std::uint8_t>(sftp::PacketType::version)) {
            throw SFTPError::unexpectedReply(type);
        }
        handleVersion(reader);
        return;
    }
    const auto id = reader.uint32();
    if (!id) {
        throw SFTPError::malformedPacket(type);
    }
    std::unique_lock lock(mutex_);
    auto entry = pending_.find(sequenceFor(*id));
    if (entry == pending_.end()) {
        // Nothing waits for this identifier: the server is out of step with us.
        throw SFTPError::unexpectedReply(type);
    }
    // Answering the oldest request restarts the clock for its successor. With a timeout of 30 s,
    // if A was sent at 0 s, B at 1 s and A is answered at 20 s, B is due at 50 s. Replies to later
    // requests do not extend the oldest one's time.
    const bool wasOldest = entry == pending_.begin();
    auto node = pending_.extract(entry);
    if (wasOldest) {
        oldestSince_ = continuousTimeNow();
    }
    // The entry is already out of the map and owned by node, so finish() cannot answer it too. The
    // lock is released first because complete() may call an observer.
    lock.unlock();
    complete(node.mapped(), type, reader);
}

void SFTPClient::handleVersion(sftp::PacketReader& reader) {
    const auto version = reader.uint32();
    if (!version) {
        throw SFTPError::malformedPacket(static_cast<std::uint8_t>(sftp::PacketType::version));
    }
    if (*version != sftp::protocolVersion) {
        throw SFTPError::unsupportedVersion(*version);
    }
    // Extension pairs follow: a name and its data each.
    std::vector<std::string> extensions;
    while (!reader.atEnd()) {
        const auto name = reader.text();
        if (!name || !reader.string()) {
            throw SFTPError::malformedPacket(static_cast<std::uint8_t>(sftp::PacketType::version));
        }
        extensions.emplace_back(*name);
    }
    versionReceived_ = true;
    std::optional<std::promise<std::vector<std::string>>> promise;
    {
        std::lock_guard lock(mutex_);
        // initialize() and finish() also touch this promise, so it is taken out under the lock and
        // fulfilled outside it. If nobody called initialize(), the extensions are dropped.
        promise.swap(versionPromise_);
    }
    if (promise) {
        promise->set_value(std::move(extensions));
    }
}

// Whatever is thrown in here fails this one request and the connection carries on, because the
// packet's length was sound and the next one can still be found. Errors thrown by handlePacket()
// itself end the loop instead.
void SFTPClient::complete(Pending& pending, std::uint8_t type, sftp::PacketReader& reader) {
    try {
        const auto malformed = [type] {
            return SFTPError::malformedPacket(type);
        };
        if (type == static_cast<std::uint8_t>(sftp::PacketType::status)) {
            const auto code = reader.uint32();
            if (!code) {
                throw malformed();
            }
            // The message and language tag that may follow are not used.
            if (*code == static_cast<std::uint32_t>(sftp::StatusCode::ok)) {
                // A bare success answers only requests that expect no data. For the others it
                // would leave the promise without a value.
                if (pending.reply != Reply::status) {
                    throw SFTPError::unexpectedReply(type);
                }
                std::get<std::promise<void>>(pending.promise).set_value();
                return;
            }
            // End of file is a normal result for reads and directory listings: empty bytes, or an
            // empty batch marked as the end. Other requests fall through to the status error
            // below.
            if (*code == static_cast<std::uint32_t>(sftp::StatusCode::eof)) {
                if (pending.reply == Reply::data) {
                    std::get<std::promise<Bytes>>(pending.promise).set_value(Bytes());
                    return;
                }
                if (pending.reply == Reply::directoryNames) {
                    std::get<std::promise<SFTPNameBatch>>(pending.promise)
                        .set_value(SFTPNameBatch{{}, true, 0});
                    return;
                }
            }
            throw SFTPError::status(*code);
        }

        const auto expect = [type](sftp::PacketType expected) {
            if (type != static_cast<std::uint8_t>(expected)) {
                throw SFTPError::unexpectedReply(type);
            }
        };
        switch (pending.reply) {
        // Status packets were handled above, so any type that gets here is wrong for this request.
        case Reply::status:
            throw SFTPError::unexpectedReply(type);
        case Reply::handle: {
            expect(sftp::PacketType::handle);
            const auto handle = reader.string();
            if (!handle) {
                throw malformed();
            }
            std::get<std::promise<Bytes>>(pending.promise).set_value(Bytes(handle->begin(), handle->end()));
            return;
        }
        case Reply::data: {
            expect(sftp::PacketType::data);
            const auto data = reader.string();
            if (!data) {
                throw malformed();
            }
            std::get<std::promise<Bytes>>(pending.promise).set_value(Bytes(data->begin(), data->end()));
            return;
        }
        case Reply::limits: {
            expect(sftp::PacketType::extendedReply);
            const auto packet = reader.uint64();
            // The read limit is the second number, so the first has to be read to reach it.
            // Anything after the two is ignored.
            const auto read = reader.uint64();
            if (!packet || !read) {
                throw malformed();
            }
            std::get<std::promise<std::uint64_t>>(pending.promise).set_value(*read);
            return;
        }
        case Reply::attributes: {
            expect(sftp::PacketType::attrs);
            const auto attributes = reader.attributes();
            if (!attributes) {
                throw malformed();
            }
            std::get<std::promise<sftp::Attributes>>(pending.promise).set_value(*attributes);
            return;
        }
        case Reply::name:
        case Reply::directoryNames: {
            expect(sftp::PacketType::name);
            const auto count = reader.uint32();
            // Checked before reserve(), so a false count cannot ask for huge memory: with 120
            // bytes left 10 entries pass, while 11 would need 132. The product is taken in 64
            // bits, as a large count times 12 would overflow 32.
            if (!count || std::uint64_t(*count) * minimumNameEntrySize > reader.remaining()) {
                throw malformed();
            }
            const std::size_t namesStart = reader.remaining();
            std::vector<SFTPName> names;
            names.reserve(*count);
            for (std::uint32_t index = 0; index < *count; ++index) {
                const auto filename = reader.text();
                // The long name is not kept, but it has to be read to get to the attributes behind
                // it.
                const auto longname = reader.string();
                const auto attributes = reader.attributes();
                if (!filename || !longname || !attributes) {
                    throw malformed();
                }
                names.push_back(SFTPName{std::string(*filename), *attributes});
            }
            if (pending.reply == Reply::name) {
                std::get<std::promise<std::vector<SFTPName>>>(pending.promise).set_value(std::move(names));
            } else {
                // The last value is the number of bytes the entries took up: 500 remaining before
                // the loop and 20 after it give 480.
                std::get<std::promise<SFTPNameBatch>>(pending.promise)
                    .set_value(SFTPNameBatch{std::move(names), false, namesStart - reader.remaining()});
            }
            return;
        }
        }
    } catch (...) {
        fail(pending, std::current_exception());
    }
}

// Keeps at most one deadline scheduled and does not move it when replies arrive. It may therefore
// fire early, and checkDeadline() then finds the real due time, which costs far fewer schedule()
// calls than one per reply.
void SFTPClient::armDeadline() {
    if (deadlineArmed_) {
        return;
    }
    std::chrono::nanoseconds due{};
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            return;
        }
        due = oldestSince_ + options_.timeout;
    }
    // Runs on the deadline service's thread, so it only sets a flag and wakes the worker. It
    // captures the shared signal and not this, so it does not depend on the client's lifetime.
    deadlineToken_ = deadlines_.schedule(due, [signal = deadlineSignal_] {
        signal->fired.store(true);
        signal->channel->wake();
    });
    deadlineArmed_ = true;
}

void SFTPClient::checkDeadline() {
    std::uint64_t oldest = 0;
    std::chrono::nanoseconds due{};
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            return;
        }
        // The map is ordered by sequence number, so its first entry is the oldest request.
        oldest = pending_.begin()->first;
        due = oldestSince_ + options_.timeout;
    }
    // Example: armed at 0 s for 30 s, with the oldest request answered at 20 s, the signal comes
    // at 30 s but the due time is now 50 s, so nothing is aborted.
    if (continuousTimeNow() < due) {
        return; // progress since the deadline was set; armDeadline() sets the next one
    }
    if (options_.diagnostics) {
        options_.diagnostics->info("Operation deadline expired after " + durationText(options_.timeout));
    }
    // Recorded before the connection is aborted, so that finish() can report a timeout for this
    // request and the general error for the rest.
    timedOutSequence_ = oldest;
    if (options_.abortConnection) {
        options_.abortConnection();
    } else {
        channel_->cut();
    }
}

void SFTPClient::finish(const std::exception_ptr& fault, const std::exception_ptr& streamError) {
    std::map<std::uint64_t, Pending> pending;
    std::optional<std::promise<std::vector<std::string>>> version;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that empties pending_: a concurrent submit() either got its
        // entry in and is failed below, or sees closed_ and fails by itself.
        closed_ = true;
        pending.swap(pending_);
        version.swap(versionPromise_);
        outbox_.clear();
    }
    const auto closedError = std::make_exception_ptr(SFTPError::connectionClosed());
    // A protocol fault is passed on as it is; after a cut, a stream end or a stream error the
    // requests see a closed connection.
    const auto error = fault ? fault : closedError;
    if (version) {
        version->set_exception(error);
    }
    for (auto& [sequence, request] : pending) {
        fail(request,
             sequence == timedOutSequence_ ? std::make_exception_ptr(RemoteError::timedOut()) : error);
    }
    pending.clear();

    // After a cut, a socket error is the expected result and is not logged.
    if (streamError && !channel_->isCut() && options_.diagnostics) {
        options_.diagnostics->failure(streamError, "socket");
    }
    if (deadlineArmed_) {
        // cancel() also waits for an action that is running, so the signal is no longer in use by
        // the service when the transport and channel are shut down.
        deadlines_.cancel(deadlineToken_);
        deadlineArmed_ = false;
    }
    transport_->release();
    channel_->close();
}

} // namespace quillmere
