#include "QuillmereFTPS/FTPSReader.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/SerialQueue.h"
#include "QuillmereFTPS/FTPRequestError.h"
#include "QuillmereFTPS/FTPSRequest.h"
#include "QuillmereFTPS/FTPSSession.h"

namespace quillmere {

namespace {

RemoteFileVersion versionOf(const RemoteEntry& entry) {
    if (entry.kind != RemoteEntryKind::file || !entry.byteCount) {
        throw RemoteError::unsupportedFile();
    }
    return RemoteFileVersion{*entry.byteCount,
                             entry.dateIsApproximate ? std::nullopt : entry.modificationDate};
}

} // namespace

FTPSReader::FTPSReader(std::shared_ptr<FTPSSession> session, std::string path, RemoteFileVersion version)
    : state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->path = std::move(path);
    state_->version = version;
    state_->openingVersion = version;
}

FTPSReader::~FTPSReader() {
    close();
    std::unique_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(queueMutex_);
        queue = std::move(queue_);
    }
    // Runs what is still queued (each fails at once on the closed reader), then joins.
    queue.reset();
}

std::future<Bytes> FTPSReader::read(std::uint64_t offset, std::uint32_t length) {
    auto promise = std::make_shared<std::promise<Bytes>>();
    auto future = promise->get_future();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            promise->set_exception(std::make_exception_ptr(RemoteError::disconnected()));
            return future;
        }
    }
    std::unique_lock lock(queueMutex_);
    if (!queue_ && offset + length >= state_->version.byteCount) {
        // A first read that takes the file to its end (all of a small file) has nothing to overlap with:
        // its caller only waits for it, so it runs here rather than on a thread made for it.
        lock.unlock();
        try {
            promise->set_value(state_->read(offset, length, {}));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
        return future;
    }
    if (!queue_) {
        queue_ = std::make_unique<SerialQueue>("com.orvik.Quillmere.ftps.reader");
    }
    queue_->async([state = state_, promise, offset, length] {
        try {
            promise->set_value(state->read(offset, length, {}));
        } catch (...) {
            promise->set_exception(std::current_exception());
            return;
        }
        // While the caller handles this block, the transfer moves on towards the next one.
        state->prefetch();
    });
    return future;
}

Bytes FTPSReader::readNow(std::uint64_t offset, std::uint32_t length, std::stop_token stop) {
    return state_->read(offset, length, stop);
}

RemoteFileVersion FTPSReader::attributes(std::stop_token stop) {
    return state_->attributes(stop);
}

void FTPSReader::close() noexcept {
    state_->close();
}

Bytes FTPSReader::State::read(std::uint64_t offset, std::uint32_t length, const std::stop_token& stop) {
    std::shared_ptr<FTPSRequest> running;
    std::shared_ptr<FTPSRequest> abandoned;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            throw RemoteError::disconnected();
        }
        openingVersion.reset();
        if (length == 0) {
            return {};
        }
        if (request && nextOffset == offset) {
            running = request;
        } else {
            abandoned = std::move(request);
            request.reset();
        }
    }
    if (abandoned) {
        drop(abandoned);
    }
    if (!running) {
        running = session->makeReadRequest(path, offset);
        std::shared_ptr<FTPSRequest> displaced;
        bool installed = false;
        {
            std::lock_guard lock(mutex);
            if (!closed) {
                displaced = std::exchange(request, running);
                nextOffset = offset;
                installed = true;
            }
        }
        if (displaced) {
            drop(displaced);
        }
        if (!installed) {
            // Closed meanwhile: the new transfer never starts.
            drop(running);
            throw CancellationError();
        }
    }
    return readFrom(running, length, stop);
}

Bytes FTPSReader::State::readFrom(const std::shared_ptr<FTPSRequest>& running, std::int64_t length,
                                  const std::stop_token& stop) {
    Bytes bytes;
    try {
        std::stop_callback onStop(stop, [running] { running->stop(); });
        bytes = translatingRequestErrors([&] { return running->read(length, stop); });
    } catch (...) {
        // A failed transfer is not asked again: the next read starts a new one at the offset it wants.
        drop(running);
        throw;
    }
    std::lock_guard lock(mutex);
    if (request == running) {
        nextOffset += bytes.size();
    }
    return bytes;
}

RemoteFileVersion FTPSReader::State::attributes(const std::stop_token& stop) {
    std::shared_ptr<FTPSRequest> finished;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            throw RemoteError::disconnected();
        }
        if (openingVersion) {
            return *std::exchange(openingVersion, std::nullopt);
        }
        if (request && nextOffset == version.byteCount) {
            finished = request;
        }
    }
    if (finished) {
        // The transfer delivered the whole file as it was when opened; one more byte means it grew.
        const Bytes extra = readFrom(finished, 1, stop);
        drop(finished);
        if (!extra.empty()) {
            throw RemoteError::invalidResponse();
        }
    }
    return versionOf(session->attributes(path, stop));
}

void FTPSReader::State::drop(const std::shared_ptr<FTPSRequest>& dropped) noexcept {
    {
        std::lock_guard lock(mutex);
        if (request == dropped) {
            request.reset();
        }
    }
    dropped->close();
    session->control().unregister(dropped.get());
}

void FTPSReader::State::prefetch() noexcept {
    std::shared_ptr<FTPSRequest> running;
    {
        std::lock_guard lock(mutex);
        running = request;
    }
    if (running) {
        running->prefetch();
    }
}

void FTPSReader::State::close() noexcept {
    std::shared_ptr<FTPSRequest> running;
    {
        std::lock_guard lock(mutex);
        closed = true;
        running = std::move(request);
        request.reset();
    }
    if (running) {
        running->close();
        session->control().unregister(running.get());
    }
}

} // namespace quillmere
